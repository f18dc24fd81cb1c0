#!/usr/bin/python3
"""Our discovery node against python3-zeroconf, each test on a fresh private test network.

Host 1 runs our node, host 2 a zeroconf peer. A zeroconf peer may also announce instances
whose A record points at other addresses of the test subnet, to stand for several hosts at once;
nothing ever connects to them.
"""

import signal
import time
import unittest

import netlab  # noqa: E402
from netlab import GOODBYE_S, QUIET_S, PeerCase, by_host

ME = "10.99.0.1"
THEM = "10.99.0.2"
SUFFIX = "._vantrel._tcp.local."
# Seconds within which a peer's arrival or a change shows in the other side's table.
ARRIVAL_S = 5.0


def entry(name, host, port, platform):
    return {"name": name, "host": host, "port": port, "platform": platform}


class TheirInstance(PeerCase):
    """TheirInstance checks zeroconf's announcements as our table shows them."""

    def test_added_updated_and_goodbye(self):
        node, _ = self.start_node(1, "Nora", 41000)
        zc = self.start_zeroconf(2)
        self.zc_register(zc, "Zed", 42000, txt={"version": "1", "platform": "pc", "name": "Zed"})
        self.wait_peers(node, lambda p: p == [entry("Zed", THEM, 42000, "pc")], ARRIVAL_S, what="Zed added")

        mark = node.mark()
        self.zc_call(zc, "update", "updated_own", name="Zed", port=42001,
                     txt={"version": "1", "platform": "android", "name": "Zed phone"})
        self.wait_peers(node, lambda p: p == [entry("Zed phone", THEM, 42001, "android")], ARRIVAL_S, mark,
                        "TXT and port update")
        self.assertTrue(self.logs_since(node, mark, "Peer discovered: Zed phone (10.99.0.2:42001, android)"))

        # The goodbye names the instance "Zed"; the entry, now called "Zed phone", goes with it.
        mark = node.mark()
        sent = time.monotonic()
        self.zc_call(zc, "unregister", "unregistered", name="Zed")
        self.wait_removed(node, lambda p: p == [], sent, mark, "Zed's goodbye")
        self.assertTrue(self.logs_since(node, mark, "Peer removed: Zed phone"))

    def check_silent_death(self, how):
        # Their records live ttl_s seconds; a peer that dies or freezes without goodbyes goes
        # when they expire (after the refresh queries at 80-95 % of the lifetime go unanswered).
        ttl_s = 4
        node, _ = self.start_node(1, "Nora", 41000)
        zc = self.start_zeroconf(2)
        self.zc_register(zc, "Mortal", 42000, ttl=ttl_s, txt={"version": "1", "platform": "pc", "name": "Mortal"})
        self.wait_peers(node, lambda p: len(by_host(p, THEM)) == 1, ARRIVAL_S, what="Mortal added")
        # A live peer outlives its own TTL: our refresh queries get answers.
        time.sleep(ttl_s * 1.5)
        self.assertEqual(by_host(self.last_peers(node), THEM), [entry("Mortal", THEM, 42000, "pc")])
        mark = node.mark()
        died = time.monotonic()
        zc.send_signal(how)
        ev = node.wait_event(lambda e: e.get("ev") == "peers" and not by_host(e["peers"], THEM), ttl_s + 4, mark)
        self.assertIsNotNone(ev, "%s peer never expired\n%s" % (how.name, node.describe()))
        self.assertLessEqual(ev["t"] - died, ttl_s + 3)

    def test_silent_death_sigkill(self):
        self.check_silent_death(signal.SIGKILL)

    def test_silent_death_sigstop(self):
        self.check_silent_death(signal.SIGSTOP)


class OurInstance(PeerCase):
    """OurInstance checks our announcement as zeroconf resolves it and drops it."""

    def test_they_resolve_ours(self):
        zc = self.start_zeroconf(2)
        self.zc_call(zc, "browse", "browsing")
        node, full = self.start_node(1, "Nora Desk", 41234)
        self.assertEqual(full, "Nora Desk" + SUFFIX)
        ev = self.wait_zc(zc, lambda e: e.get("ev") == "added" and e["name"] == full, ARRIVAL_S, what="our instance")
        info = ev["info"]
        self.assertIsNotNone(info, "zeroconf could not resolve our instance")
        self.assertEqual(info["port"], 41234)
        self.assertEqual(info["addresses"], [ME])
        self.assertEqual(info["txt"], {"version": "1", "platform": "pc", "name": "Nora Desk", "par": "16"})
        # The properties travel in this order; the files in flight last, for peers that know the key.
        self.assertEqual(bytes.fromhex(info["txt_hex"]),
                         b"\x09version=1\x0bplatform=pc\x0ename=Nora Desk\x06par=16")
        # A one-off resolve after the browse (answers from the responder, not the browse cache).
        got = self.zc_call(zc, "resolve", "resolved", name=full)["info"]
        self.assertIsNotNone(got)
        self.assertEqual((got["port"], got["addresses"]), (41234, [ME]))

    def test_one_shot_query_gets_legacy_unicast_reply(self):
        node, full = self.start_node(1, "Nora", 41000)
        zc = self.start_zeroconf(2)
        # (question name, type): what a plain resolver would ask from an ephemeral port.
        for name, qtype in ((full, 33), ("_vantrel._tcp.local.", 12)):
            with self.subTest(qtype=qtype):
                reply = self.zc_call(zc, "legacy", "legacy", name=name, qtype=qtype)["reply"]
                self.assertIsNotNone(reply, "no unicast reply to a one-shot query")
                self.assertEqual(reply["id"], 0x1234, "the reply must echo the query ID")
                self.assertEqual(reply["src"], [ME, 5353])
                self.assertEqual(reply["questions"], [[name, qtype]], "the reply must repeat the question")
                answers = [a for a in reply["answers"] if a[1] == qtype]
                self.assertTrue(answers, reply)
                for _, _, ttl, flush in reply["answers"]:
                    self.assertLessEqual(ttl, 10)
                    self.assertFalse(flush, "no cache-flush bit in legacy unicast replies")


    def check_goodbyes(self, how):
        zc = self.start_zeroconf(2)
        self.zc_call(zc, "browse", "browsing")
        node, full = self.start_node(1, "Leaver", 41000)
        self.wait_zc(zc, lambda e: e.get("ev") == "added" and e["name"] == full, ARRIVAL_S, what="our instance")
        mark = zc.mark()
        if how == "SIGTERM":
            node.send_signal(signal.SIGTERM)
        else:
            node.close_stdin()
        stopped = node.wait_event(lambda e: e.get("ev") == "stopped", 10)
        self.assertIsNotNone(stopped, "node did not stop\n" + node.describe())
        self.assertEqual(stopped["peers"], [])
        gone = zc.wait_event(lambda e: e.get("ev") == "removed" and e["name"] == full, GOODBYE_S, mark)
        self.assertIsNotNone(gone, "zeroconf still lists us\n" + zc.describe())
        self.assertEqual(node.proc.wait(timeout=10), 0)

    def test_goodbyes_on_sigterm(self):
        self.check_goodbyes("SIGTERM")

    def test_goodbyes_when_stdin_closes(self):
        self.check_goodbyes("stdin")


class NameConflict(PeerCase):
    """NameConflict covers zeroconf and us wanting one instance name."""

    def test_we_rename_when_they_hold_it(self):
        zc = self.start_zeroconf(2)
        self.zc_register(zc, "Taken", 42000, txt={"version": "1", "platform": "pc", "name": "Taken"})
        self.zc_call(zc, "browse", "browsing")
        node, full = self.start_node(1, "Taken", 41000)
        self.assertNotEqual(full, "Taken" + SUFFIX, "we kept a name the peer holds")
        self.assertTrue(full.endswith(SUFFIX), full)
        self.assertIn("mDNS service registered: " + full,
                      " ".join(e["line"] for e in node.snapshot() if e.get("ev") == "log"))
        # Both instances are on the LAN; ours carries the device name in TXT.
        ours = self.wait_zc(zc, lambda e: e.get("ev") in ("added", "updated") and e["name"] == full, ARRIVAL_S,
                            what="our renamed instance")
        self.assertEqual(ours["info"]["txt"].get("name"), "Taken")
        self.assertEqual(ours["info"]["port"], 41000)
        # We list the peer and never ourselves, also after a while (no renaming back and forth).
        self.wait_peers(node, lambda p: p == [entry("Taken", THEM, 42000, "pc")], ARRIVAL_S, what="the holder")
        time.sleep(3)
        for ev in node.snapshot():
            if ev.get("ev") == "peers":
                self.assertEqual(by_host(ev["peers"], ME), [], "we listed ourselves")
        renamed_again = [e for e in zc.snapshot() if e.get("ev") == "added" and e["name"] not in
                         (full, "Taken" + SUFFIX)]
        self.assertEqual(renamed_again, [], "our name did not stay stable")
        got = self.zc_call(zc, "resolve", "resolved", name="Taken" + SUFFIX)["info"]
        self.assertEqual(got["port"], 42000, "the holder's record was disturbed")

    def test_they_rename_when_we_hold_it(self):
        node, full = self.start_node(1, "Held", 41000)
        self.assertEqual(full, "Held" + SUFFIX)
        zc = self.start_zeroconf(2)
        # zeroconf refuses outright when it must keep the name ...
        ev = self.zc_call(zc, "register", "registered", timeout=20, name="Held", port=42000,
                          txt={"version": "1", "platform": "pc", "name": "Held"})
        self.assertEqual(ev["ev"], "error", "zeroconf took a name we answer for")
        # ... and picks another one when it may.
        theirs = self.zc_register(zc, "Held", 42000, rename=True, txt={"version": "1", "platform": "pc", "name": "Held"})
        self.assertNotEqual(theirs, full)
        self.wait_peers(node, lambda p: p == [entry("Held", THEM, 42000, "pc")], ARRIVAL_S, what="the renamed peer")
        got = self.zc_call(zc, "resolve", "resolved", name=full)["info"]
        self.assertEqual((got["port"], got["addresses"]), (41000, [ME]), "our record changed")


class PeerShapes(PeerCase):
    """PeerShapes covers announcements unlike ours: phones, bare records, odd TXT."""

    def test_txt_variants(self):
        # (instance, TXT, expected table entry: name, platform); each on an address of its own.
        cases = [
            ("Pixel 8", {"txt": {"version": "1", "platform": "android"}}, ("Pixel 8", "android")),
            ("Bare", {"txt_hex": ""}, ("Bare", "unknown")),
            ("Empty TXT", {"txt_hex": "00"}, ("Empty TXT", "unknown")),
            ("Blank name", {"txt": {"name": "", "platform": "pc"}}, ("", "pc")),
            ("Named", {"txt": {"name": "Anna's PC", "platform": "pc", "extra": "a=b=c"}}, ("Anna's PC", "pc")),
            ("Zoë ünïcode", {"txt": {"platform": "pc"}}, ("Zoë ünïcode", "pc")),
            ("Case", {"txt": {"NAME": "upper", "Platform": "x"}}, None),
            ("Flag", {"txt": {"platform": None, "name": "Flag"}}, None),
            ("Bad UTF-8", {"txt_hex": "066e616d653dff"}, None),
        ]
        node, _ = self.start_node(1, "Nora", 41000)
        zc = self.start_zeroconf(2)
        expected = {}
        for i, (instance, fields, want) in enumerate(cases):
            addr = "10.99.0.%d" % (40 + i)
            fields = dict(fields)
            if "txt" not in fields and "txt_hex" not in fields:
                fields["txt"] = {}
            self.zc_register(zc, instance, 43000 + i, addresses=[addr], server="h%d.local." % i, **fields)
            expected[addr] = (instance, want)
        want_hosts = set(expected)
        self.wait_peers(node, lambda p: {e["host"] for e in p} >= {a for a, (_, w) in expected.items()
                                                                          if w is not None},
                                ARRIVAL_S * 2, what="every TXT variant")
        time.sleep(1.5)
        peers = self.last_peers(node)
        for addr, (instance, want) in expected.items():
            with self.subTest(instance=instance):
                found = by_host(peers, addr)
                if want is None:
                    # Open cases: listed or dropped, but browsing goes on (checked below).
                    continue
                self.assertEqual(len(found), 1, peers)
                self.assertEqual((found[0]["name"], found[0]["platform"]), want)
                self.assertEqual(found[0]["port"], 43000 + list(expected).index(addr))
        self.assertEqual(by_host(peers, ME), [])
        self.assertLessEqual({e["host"] for e in peers}, want_hosts)
        # The event thread survived whatever came before: a late peer still arrives.
        self.zc_register(zc, "Late", 44000, addresses=["10.99.0.99"], server="late.local.", txt={"name": "Late"})
        self.wait_peers(node, lambda p: any(e["host"] == "10.99.0.99" for e in p), ARRIVAL_S, what="late peer")
        self.assertIsNone(node.proc.poll(), "node died")


class RemovalRules(PeerCase):
    """RemovalRules checks that a removal takes the entries of the instance that left, whatever their display
    name. (Dotted instance labels are checked against avahi: python3-zeroconf writes the dots of a label as
    label breaks.)"""

    def test_two_instances_from_one_address_give_one_entry(self):
        node, _ = self.start_node(1, "Nora", 41000)
        zc = self.start_zeroconf(2)
        self.zc_register(zc, "First", 42001, txt={"name": "First", "platform": "pc"})
        self.wait_peers(node, lambda p: len(p) == 1, ARRIVAL_S, what="First")
        self.zc_register(zc, "Other", 42002, addresses=["10.99.0.3"], server="other.local.",
                         txt={"name": "Other", "platform": "pc"})
        self.wait_peers(node, lambda p: len(p) == 2, ARRIVAL_S, what="Other")
        mark = node.mark()
        self.zc_register(zc, "Second", 42003, txt={"name": "Second", "platform": "pc"})
        want = [entry("Second", THEM, 42003, "pc"), entry("Other", "10.99.0.3", 42002, "pc")]
        self.wait_peers(node, lambda p: p == want, ARRIVAL_S, mark, "Second replacing First in its place")

        # First's goodbye matches no entry any more: nothing changes, nothing is called.
        mark = node.mark()
        self.zc_call(zc, "unregister", "unregistered", name="First")
        time.sleep(QUIET_S)
        self.assertEqual([e for e in node.snapshot()[mark:] if e.get("ev") == "peers"], [])
        self.assertEqual(self.logs_since(node, mark, "Peer removed"), [])

        mark = node.mark()
        sent = time.monotonic()
        self.zc_call(zc, "unregister", "unregistered", name="Second")
        self.wait_removed(node, lambda p: p == [want[1]], sent, mark, "Second's goodbye")

    def test_removal_matches_the_instance(self):
        # (instance, TXT name, address); then which instance goes away and who must remain.
        peers = [
            ("Twin", "Twin", "10.99.0.11"),
            ("Twin B", "Twin", "10.99.0.12"),
            ("Twin C", "Twin", "10.99.0.13"),
            ("Gamma", "Delta", "10.99.0.14"),
            ("Keeper", "Keeper", "10.99.0.16"),
        ]
        # (instance that goes away, instances whose entries remain, whether the table changes)
        steps = [
            # Of three hosts called Twin, only the one whose instance left goes.
            ("Twin", {"Twin B", "Twin C", "Gamma", "Keeper"}, True),
            # An entry whose display name differs from its instance label goes with its instance.
            ("Gamma", {"Twin B", "Twin C", "Keeper"}, True),
            ("Keeper", {"Twin B", "Twin C"}, True),
        ]
        node, _ = self.start_node(1, "Nora", 41000)
        zc = self.start_zeroconf(2)
        host_of = {}
        for i, (instance, name, addr) in enumerate(peers):
            self.zc_register(zc, instance, 42100 + i, addresses=[addr], server="p%d.local." % i,
                             txt={"name": name, "platform": "pc"})
            host_of[instance] = addr
        self.wait_peers(node, lambda p: len(p) == len(peers), ARRIVAL_S * 2, what="all peers")
        for gone, remain, changed in steps:
            with self.subTest(unregister=gone):
                mark = node.mark()
                self.zc_call(zc, "unregister", "unregistered", name=gone)
                time.sleep(QUIET_S)
                hosts = {e["host"] for e in self.last_peers(node)}
                self.assertEqual(hosts, {host_of[i] for i in remain})
                changes = [e for e in node.snapshot()[mark:] if e.get("ev") == "peers"]
                # One change and one log line for the entry that went, or none at all.
                self.assertEqual(len(changes), 1 if changed else 0, changes)
                self.assertEqual(len(self.logs_since(node, mark, "Peer removed: ")), 1 if changed else 0)

class TwoInterfaces(PeerCase):
    """TwoInterfaces gives our host a second interface; discovery keeps to the one with the
    default route."""

    def test_only_the_chosen_interface(self):
        self.net.add_side_link(1, "x", "10.98.0.1/24", "10.98.0.2/24")
        side = self.start_zeroconf("x", addr="10.98.0.2")
        self.zc_call(side, "browse", "browsing")
        self.zc_register(side, "Sider", 42500, txt={"name": "Sider", "platform": "pc"})
        zc = self.start_zeroconf(2)
        self.zc_call(zc, "browse", "browsing")
        self.zc_register(zc, "Front", 42000, txt={"name": "Front", "platform": "pc"})
        node, full = self.start_node(1, "Nora", 41000)
        seen = self.wait_zc(zc, lambda e: e.get("ev") == "added" and e["name"] == full, ARRIVAL_S, what="us on eth0")
        self.assertEqual(seen["info"]["addresses"], [ME], "our A record must carry only the chosen address")
        self.wait_peers(node, lambda p: p == [entry("Front", THEM, 42000, "pc")], ARRIVAL_S, what="the eth0 peer")
        time.sleep(2)
        self.assertIsNone(side.wait_event(lambda e: e.get("ev") == "added" and e["name"] == full, 0.1),
                          "our announcement leaked onto the second interface")
        self.assertNotIn("10.98.0.2", {p["host"] for e in node.snapshot() if e.get("ev") == "peers"
                                       for p in e["peers"]})


if __name__ == "__main__":
    netlab.survive_unread_output()
    unittest.main()
