/*
 * Builds PowerShell source text for creating a shortcut and for showing a toast; running it is
 * left to the caller. Values enter the scripts as single-quoted literals, and the toast's texts
 * are first escaped for the XML that carries them.
 */
#include <string>

#include "platform/notify.h"
#include "platform/send_to.h"

namespace vantrel::platform {
namespace {

// Text escaped for an XML attribute value or element content.
std::string xml_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// In a single-quoted literal PowerShell expands neither $ nor backticks, and a doubled apostrophe
// stands for one: it's becomes 'it''s'.
std::string powershell_single_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string shortcut_script(std::string_view shortcut, std::string_view target) {
  std::string icon(target);
  // An icon location is a file and an index, so ",0" picks the first icon in the target.
  icon += ",0";
  return "$s = (New-Object -ComObject WScript.Shell).CreateShortcut(" + powershell_single_quoted(shortcut) +
         "); $s.TargetPath = " + powershell_single_quoted(target) + "; $s.IconLocation = " +
         powershell_single_quoted(icon) + "; $s.Save()";
}

std::string toast_script(std::string_view title, std::string_view message) {
  // XML escaping has to come before the PowerShell quoting. Tom's turns into Tom&apos;s here, and
  // the later step doubles just the apostrophes around the markup's attributes, which PowerShell
  // reads back as single ones.
  const std::string xml = "<toast duration='short'><visual><binding template='ToastGeneric'><text>" +
                          xml_escaped(title) + "</text><text>" + xml_escaped(message) +
                          "</text></binding></visual><audio src='ms-winsoundevent:Notification.Default' "
                          "loop='false'/></toast>";
  // The first two statements load the Windows Runtime types that the rest uses; assigning to $null
  // discards their output.
  return "$null = [Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, "
         "ContentType = WindowsRuntime]; $null = [Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom, "
         "ContentType = WindowsRuntime]; $x = New-Object Windows.Data.Xml.Dom.XmlDocument; $x.LoadXml(" +
         powershell_single_quoted(xml) +
         "); [Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier('Vantrel').Show("
         "[Windows.UI.Notifications.ToastNotification]::new($x))";
}

}  // namespace vantrel::platform
