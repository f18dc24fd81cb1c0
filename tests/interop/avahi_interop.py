#!/usr/bin/python3
"""Our discovery node against avahi-daemon, each test on a fresh private test network.

Host 1 runs our node, host 2 an avahi-daemon with a private configuration and a private
system bus; avahi-publish, avahi-browse and avahi_peer.py (the daemon's D-Bus API) drive it.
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


class AvahiCase(PeerCase):
    """AvahiCase adds an avahi-daemon on a test host and helpers that drive it."""

    NEED_AVAHI = True

    def start_avahi(self, host=2):
        return self.net.avahi(host)

    def avahi_peer(self, avahi):
        peer = avahi.peer()
        self.wait_zc(peer, lambda e: e.get("ev") == "ready", 15, what="avahi_peer start")
        return peer

    def avahi_call(self, peer, op, answer, timeout=15, **fields):
        mark = peer.mark()
        peer.send(dict(op=op, **fields))
        ev = self.wait_zc(peer, lambda e: e.get("ev") in (answer, "state", "error"), timeout, mark, "avahi " + op)
        self.assertEqual(ev["ev"], answer, ev)
        return ev

    def browse_until(self, avahi, pred, timeout):
        """avahi-browse -rpt again and again until pred accepts its list; the last list."""
        deadline = time.monotonic() + timeout
        found = []
        while time.monotonic() < deadline:
            found = avahi.browse_resolved()
            if pred(found):
                return found
            time.sleep(0.3)
        self.fail("avahi-browse never showed what was expected: %s" % found)


class TheySeeUs(AvahiCase):
    """TheySeeUs checks our announcement as avahi resolves it and drops it."""

    def test_avahi_browse_resolves_ours(self):
        avahi = self.start_avahi()
        node, full = self.start_node(1, "Nora Desk", 41234)
        found = self.browse_until(avahi, lambda f: any(s["name"] == "Nora Desk" for s in f), ARRIVAL_S)
        ours = [s for s in found if s["name"] == "Nora Desk"]
        self.assertEqual(len(ours), 1, found)
        self.assertEqual((ours[0]["address"], ours[0]["port"]), (ME, 41234))
        self.assertEqual(sorted(ours[0]["txt"]), ["name=Nora Desk", "par=16", "platform=pc", "version=1"])
        self.assertTrue(ours[0]["host"].endswith(".local"), ours[0])

    def test_our_stop_makes_them_drop_us(self):
        avahi = self.start_avahi()
        browser = avahi.browser()
        node, _ = self.start_node(1, "Leaver", 41000)
        self.assertIsNotNone(browser.wait_line(lambda l: l.startswith("=;") and ";Leaver;" in l, ARRIVAL_S),
                             "avahi never resolved us\n" + browser.describe())
        mark = browser.line_mark()
        node.send_signal(signal.SIGTERM)
        gone = browser.wait_line(lambda l: l.startswith("-;") and ";Leaver;" in l, GOODBYE_S, mark)
        self.assertIsNotNone(gone, "avahi still lists us\n" + browser.describe())
        self.assertEqual(node.proc.wait(timeout=10), 0)


class WeSeeThem(AvahiCase):
    """WeSeeThem checks avahi's announcements as our table shows them."""

    def test_added_updated_removed(self):
        avahi = self.start_avahi()
        peer = self.avahi_peer(avahi)
        node, _ = self.start_node(1, "Nora", 41000)
        # A phone-like peer: platform android and no name key.
        self.avahi_call(peer, "register", "registered", name="Pixel 8", port=42000,
                        txt=["version=1", "platform=android"])
        self.wait_peers(node, lambda p: p == [entry("Pixel 8", THEM, 42000, "android")], ARRIVAL_S,
                        what="the phone")
        mark = node.mark()
        self.avahi_call(peer, "update", "updated_own", name="Pixel 8", txt=["version=1", "platform=pc"])
        self.wait_peers(node, lambda p: p == [entry("Pixel 8", THEM, 42000, "pc")], ARRIVAL_S, mark,
                        "TXT change")
        mark = node.mark()
        self.avahi_call(peer, "update", "updated_own", name="Pixel 8", txt=[])
        self.wait_peers(node, lambda p: p == [entry("Pixel 8", THEM, 42000, "unknown")], ARRIVAL_S, mark,
                        "TXT emptied")
        mark = node.mark()
        sent = time.monotonic()
        self.avahi_call(peer, "unregister", "unregistered", name="Pixel 8")
        self.wait_removed(node, lambda p: p == [], sent, mark, "goodbye")
        self.assertTrue(self.logs_since(node, mark, "Peer removed: Pixel 8"))

    def check_goodbyes(self, what):
        avahi = self.start_avahi()
        node, _ = self.start_node(1, "Nora", 41000)
        publisher = avahi.publish("Desk", 42000, ["version=1", "platform=pc"])
        self.wait_peers(node, lambda p: p == [entry("Desk", THEM, 42000, "pc")], ARRIVAL_S, what="avahi's desk")
        mark = node.mark()
        ended = time.monotonic()
        (publisher if what == "publisher" else avahi.daemon).send_signal(signal.SIGTERM)
        self.wait_removed(node, lambda p: p == [], ended, mark, what + " ended")

    def test_goodbye_when_publisher_ends(self):
        self.check_goodbyes("publisher")

    def test_goodbye_when_daemon_ends(self):
        self.check_goodbyes("daemon")


class NameConflict(AvahiCase):
    """NameConflict covers avahi and us wanting one instance name."""

    def test_we_rename_when_they_hold_it(self):
        avahi = self.start_avahi()
        peer = self.avahi_peer(avahi)
        self.avahi_call(peer, "register", "registered", name="Taken", port=42000,
                        txt=["version=1", "platform=pc", "name=Taken"])
        node, full = self.start_node(1, "Taken", 41000)
        self.assertNotEqual(full, "Taken" + SUFFIX)
        label = full[: -len(SUFFIX)]
        found = self.browse_until(avahi, lambda f: {s["name"] for s in f} >= {"Taken", label}, ARRIVAL_S)
        theirs = [s for s in found if s["name"] == "Taken"]
        self.assertEqual([(s["address"], s["port"]) for s in theirs], [(THEM, 42000)], "avahi lost its name")
        self.wait_peers(node, lambda p: p == [entry("Taken", THEM, 42000, "pc")], ARRIVAL_S, what="the holder")
        time.sleep(2)
        self.assertEqual([e for e in node.snapshot() if e.get("ev") == "peers" and by_host(e["peers"], ME)], [],
                         "we listed ourselves")
        self.assertEqual(peer.proc.poll(), None)

    def test_they_rename_when_we_hold_it(self):
        avahi = self.start_avahi()
        node, full = self.start_node(1, "Held", 41000)
        self.assertEqual(full, "Held" + SUFFIX)
        publisher = avahi.publish("Held", 42000)
        found = self.browse_until(avahi, lambda f: len([s for s in f if s["name"].startswith("Held")]) == 2,
                                  ARRIVAL_S * 2)
        ours = [s for s in found if s["name"] == "Held"]
        self.assertEqual([(s["address"], s["port"]) for s in ours], [(ME, 41000)], "we lost our name")
        theirs = [s for s in found if s["name"] != "Held" and s["name"].startswith("Held")]
        # avahi-publish with no TXT: listed under its new instance name, platform unknown.
        self.wait_peers(node, lambda p: p == [entry(theirs[0]["name"], THEM, 42000, "unknown")], ARRIVAL_S,
                        what="the renamed publisher")
        self.assertIsNone(publisher.proc.poll(), publisher.describe())

    def test_simultaneous_probes_leave_one_owner(self):
        avahi = self.start_avahi()
        publisher = avahi.publish("Same", 42000)
        node, full = self.start_node(1, "Same", 41000)
        found = self.browse_until(avahi, lambda f: len([s for s in f if s["name"].startswith("Same")]) == 2,
                                  ARRIVAL_S * 2)
        owner_port = 41000 if full == "Same" + SUFFIX else 42000
        self.assertEqual([s["port"] for s in found if s["name"] == "Same"], [owner_port], found)
        ours = full[: -len(SUFFIX)]
        self.assertEqual([s["port"] for s in found if s["name"] == ours], [41000], found)
        # Both names hold still afterwards.
        time.sleep(3)
        again = avahi.browse_resolved()
        self.assertEqual(sorted((s["name"], s["port"]) for s in again),
                         sorted((s["name"], s["port"]) for s in found))
        self.assertIsNone(publisher.proc.poll(), publisher.describe())


class SharedHost(AvahiCase):
    """SharedHost runs avahi-daemon and our node in one namespace."""

    def test_avahi_beside_us_on_one_host(self):
        # Both stacks hold port 5353 in one namespace; each sees the other, and peers elsewhere
        # see us.
        avahi = self.start_avahi(host=1)
        zc = self.start_zeroconf(2)
        self.zc_call(zc, "browse", "browsing")
        node, full = self.start_node(1, "Nora", 41000)
        seen = self.wait_zc(zc, lambda e: e.get("ev") == "added" and e["name"] == full, ARRIVAL_S,
                            what="our instance from host 2")
        self.assertEqual((seen["info"]["port"], seen["info"]["addresses"]), (41000, [ME]))
        found = self.browse_until(avahi, lambda f: any(s["name"] == "Nora" for s in f), ARRIVAL_S)
        self.assertEqual([s["port"] for s in found if s["name"] == "Nora"], [41000])
        peer = self.avahi_peer(avahi)
        self.avahi_call(peer, "register", "registered", name="Neighbour", port=42000, txt=["platform=pc"])
        self.wait_peers(node, lambda p: entry("Neighbour", ME, 42000, "pc") in p, ARRIVAL_S,
                        what="avahi's instance on our own host")
        self.assertIsNone(node.proc.poll(), node.describe())


class DottedNames(AvahiCase):
    """DottedNames checks instance labels that hold dots: they stay one label on the wire."""

    def test_our_dotted_name_is_one_label(self):
        avahi = self.start_avahi()
        node, full = self.start_node(1, "Dr. Who's PC v1.2", 41000)
        found = self.browse_until(avahi, lambda f: any(s["port"] == 41000 for s in f), ARRIVAL_S)
        self.assertEqual([s["name"] for s in found if s["port"] == 41000], ["Dr. Who's PC v1.2"])
        self.assertIn("name=Dr. Who's PC v1.2", [t for s in found for t in s["txt"]])

    def test_their_dotted_name_and_removal(self):
        avahi = self.start_avahi()
        peer = self.avahi_peer(avahi)
        node, _ = self.start_node(1, "Nora", 41000)
        self.avahi_call(peer, "register", "registered", name="v1.2 box", port=42000,
                        txt=["version=1", "platform=pc", "name=v1.2 box"])
        self.wait_peers(node, lambda p: p == [entry("v1.2 box", THEM, 42000, "pc")], ARRIVAL_S,
                        what="the dotted instance")
        # Its goodbye names the whole instance, dots and all: the entry goes.
        mark = node.mark()
        sent = time.monotonic()
        self.avahi_call(peer, "unregister", "unregistered", name="v1.2 box")
        self.wait_removed(node, lambda p: p == [], sent, mark, "the dotted instance's goodbye")
        self.assertTrue(self.logs_since(node, mark, "Peer removed: v1.2 box"))

if __name__ == "__main__":
    netlab.survive_unread_output()
    unittest.main()
