/*
 * Keeps the paired devices in a map keyed by the id in hex and mirrors it to a text file. Loading
 * goes through from_text, which accepts a file whole or not at all. A change copies the map, edits
 * the copy, saves it and only then moves it into devices_, all under mutex_, so a write that
 * throws leaves memory as it was. Names are repaired before they are stored and escaped when
 * written.
 */
#include "core/secure/devices.h"

#include <cstdio>
#include <system_error>

#include "core/errors.h"
#include "core/fs/names.h"
#include "core/fs/private_file.h"
#include "core/log.h"
#include "core/text.h"

namespace vantrel::secure {
namespace {

const log::Logger& logger() {
  static const log::Logger instance("vantrel.secure");
  return instance;
}

constexpr char HEX[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Gives the map's keys: two upper-case digits for each byte, so equal ids have equal keys and the
// map's order is that of the id bytes. Ids read from a file in lower case end up under the same
// key.
std::string hex_of(const DeviceId& id) {
  std::string out;
  for (const std::uint8_t byte : id.bytes) {
    out += HEX[byte >> 4];
    out += HEX[byte & 0x0f];
  }
  return out;
}

std::optional<DeviceId> id_of_hex(std::string_view text) {
  DeviceId id;
  // The exact length is checked first, which keeps both digit indexes of the loop inside the text.
  if (text.size() != id.bytes.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id.bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return id;
}

std::string escape_name(std::string_view name) {
  std::string out;
  for (const char c : name) {
    // Unsigned, so that bytes of 0x80 and above, the parts of multi-byte UTF-8 characters, do not
    // compare as negative and get escaped. "My phone" becomes "My%20phone" and "50%" becomes
    // "50%25".
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f || c == '%') {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0x0f];
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> unescape_name(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // A raw space or control byte cannot come from escape_name, so it marks a damaged line; this
    // also refuses a line with a fifth field.
    if (byte <= 0x20 || byte == 0x7f) return std::nullopt;
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be present: in "a%41" the last digit is at index 3 of 4 and passes, while
    // "a%4" is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::optional<std::chrono::sys_seconds> parse_time(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  // Gives -1 for anything but digits, so signs and spaces inside a field are refused too.
  const auto number = [&](std::size_t at, std::size_t digits) -> int {
    int value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // Month and day ranges are left to this check, which knows month lengths and leap years:
  // 2023-02-29 and month 00 both fail here.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
         std::chrono::seconds{second};
}

// Repairs before cutting, so that the limit holds for the bytes really stored. from_text refuses
// an overlong or invalid name, and one such name in the file would make every device in it
// unreadable at the next load.
std::string clean_name(std::string_view name) {
  const std::string valid = text::replace_invalid_utf8(name);
  return std::string(text::cut_utf8(valid, DeviceStore::MAX_NAME_BYTES));
}

}  // namespace

std::string DeviceStore::iso8601(std::chrono::sys_seconds when) {
  // Rounds down, not toward zero, so the time of day is not negative before 1970 either: one
  // second before the epoch gives 1969-12-31T23:59:59Z.
  const auto days = std::chrono::floor<std::chrono::days>(when);
  const std::chrono::year_month_day date{days};
  const std::chrono::hh_mm_ss time{when - days};
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return out;
}

// An empty list still writes the header, which from_text reads back as no devices; a text without
// even that counts as damaged.
std::string DeviceStore::to_text(const std::vector<Device>& devices) {
  std::string out(FILE_HEADER);
  out += '\n';
  for (const Device& device : devices) {
    out += hex_of(device.id) + ' ' + iso8601(device.paired) + ' ' + (device.auto_accept ? '1' : '0') + ' ' +
           escape_name(device.name) + '\n';
  }
  return out;
}

std::optional<std::vector<Device>> DeviceStore::from_text(std::string_view text) {
  std::vector<Device> devices;
  std::map<std::string, bool> seen;
  bool first = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // cut short
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    // Lines ended by CR LF are accepted as well.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      if (line != FILE_HEADER) return std::nullopt;
      first = false;
      continue;
    }
    // In a good line the spaces are at 64, 85 and 87: 64 digits, 20 characters of time, one flag,
    // then the name, which may be empty. A missing space is passed on as npos, since npos + 1
    // wraps to 0 and a line with one space would find it again as its third.
    const std::size_t a = line.find(' ');
    const std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    const std::size_t c = b == std::string_view::npos ? b : line.find(' ', b + 1);
    if (c == std::string_view::npos) return std::nullopt;
    const auto id = id_of_hex(line.substr(0, a));
    const auto paired = parse_time(line.substr(a + 1, b - a - 1));
    const std::string_view flag = line.substr(b + 1, c - b - 1);
    const auto name = unescape_name(line.substr(c + 1));
    if (!id || !paired || (flag != "0" && flag != "1") || !name) return std::nullopt;
    if (name->size() > MAX_NAME_BYTES || text::replace_invalid_utf8(*name) != *name) return std::nullopt;
    // Compared in the form hex_of gives, so the same id written in two letter cases is still a
    // duplicate and refuses the file.
    if (!seen.emplace(hex_of(*id), true).second) return std::nullopt;
    devices.push_back({*id, *name, *paired, flag == "1"});
  }
  if (first) return std::nullopt;  // no header
  return devices;
}

DeviceStore::DeviceStore(std::filesystem::path path, std::map<std::string, Device> devices)
    : path_(std::move(path)), devices_(std::move(devices)) {}

// A missing file gives an empty store without a warning. A read error and a text that from_text
// refuses both leave `devices` unset and reach the code that sets the file aside; `why` tells them
// apart in the log.
DeviceStore DeviceStore::load(const std::filesystem::path& folder) {
  std::filesystem::path path = folder / FILE_NAME;
  std::optional<std::vector<Device>> devices;
  std::string why = "damaged";
  try {
    const std::optional<std::string> text = fs::read_small_file(path, MAX_FILE_BYTES);
    if (!text) return DeviceStore(std::move(path), {});
    devices = from_text(*text);
  } catch (const OtherError& error) {
    why = error.what();
  }
  std::map<std::string, Device> by_id;
  if (devices) {
    for (Device& device : *devices) by_id.emplace(hex_of(device.id), std::move(device));
    return DeviceStore(std::move(path), std::move(by_id));
  }
  std::filesystem::path aside = path;
  aside += DAMAGED_SUFFIX;
  std::error_code ignored;
  // Clears an older set-aside file out of the way of the rename. The damaged file has to leave
  // `path` because the next save writes there.
  std::filesystem::remove(aside, ignored);
  std::error_code error;
  std::filesystem::rename(path, aside, error);
  logger().warning("The file of paired devices %s is unusable (%s); set aside as %s, starting with no paired device%s",
                   fs::path_to_utf8(path).c_str(), why.c_str(), fs::path_to_utf8(aside).c_str(),
                   error ? (" (it could not be moved: " + error.message() + ")").c_str() : "");
  return DeviceStore(std::move(path), {});
}

std::optional<Device> DeviceStore::find_by_hint(std::string_view hint) const {
  if (hint.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  // The map is keyed by hex, not by hint, so each device's hint is worked out and compared in
  // full. If two shared one, the lower id would win.
  for (const auto& [hex, device] : devices_) {
    if (device.id.hint() == hint) return device;
  }
  return std::nullopt;
}

std::shared_ptr<DeviceStore> DeviceStore::load_shared(const std::filesystem::path& folder) {
  // The mutex makes a store impossible to move, so load's result is built directly in the new
  // object; make_shared would need a move and a public constructor.
  return std::shared_ptr<DeviceStore>(new DeviceStore(load(folder)));
}

std::optional<Device> DeviceStore::find(const DeviceId& id) const {
  std::lock_guard lock(mutex_);
  const auto found = devices_.find(hex_of(id));
  if (found == devices_.end()) return std::nullopt;
  return found->second;
}

std::vector<Device> DeviceStore::all() const {
  std::lock_guard lock(mutex_);
  std::vector<Device> out;
  for (const auto& [key, device] : devices_) out.push_back(device);
  return out;
}

// Callers hold mutex_, which is not recursive, so this must not lock it. It takes the map as an
// argument because the new state goes to disk before it reaches devices_.
void DeviceStore::save(const std::map<std::string, Device>& devices) const {
  std::vector<Device> list;
  for (const auto& [key, device] : devices) list.push_back(device);
  fs::write_private_file(path_, to_text(list));
}

void DeviceStore::remember(const DeviceId& id, std::string_view name, std::chrono::system_clock::time_point when) {
  std::lock_guard lock(mutex_);
  std::map<std::string, Device> next = devices_;
  const std::string key = hex_of(id);
  const auto old = next.find(key);
  // Read before the assignment below replaces the whole record; a device not known before starts
  // with false.
  const bool auto_accept = old != next.end() && old->second.auto_accept;
  next[key] = Device{id, clean_name(name), std::chrono::floor<std::chrono::seconds>(when), auto_accept};
  save(next);
  devices_ = std::move(next);
}

bool DeviceStore::set_auto_accept(const DeviceId& id, bool on) {
  std::lock_guard lock(mutex_);
  std::map<std::string, Device> next = devices_;
  const auto found = next.find(hex_of(id));
  // An unknown device returns before anything is written.
  if (found == next.end()) return false;
  found->second.auto_accept = on;
  save(next);
  devices_ = std::move(next);
  return true;
}

bool DeviceStore::forget(const DeviceId& id) {
  std::lock_guard lock(mutex_);
  std::map<std::string, Device> next = devices_;
  if (next.erase(hex_of(id)) == 0) return false;
  save(next);
  devices_ = std::move(next);
  return true;
}

}  // namespace vantrel::secure
