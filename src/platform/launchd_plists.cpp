/*
 * Turns the launchd templates into the daemon and agent property lists of the running product, and
 * finds embedded resources by name. write_plists() reads the application name once, checks it,
 * loads and fills both templates in memory and only then writes the two files, so an error before
 * that point leaves the disk as it was. Filling is plain text replacement in a fixed order: bundle
 * identifier, lower-case name, name as written. The daemon template goes through fill_daemon(),
 * which treats the argument after "-c" as shell text inside XML, while the agent template needs
 * XML escaping alone.
 */
#include "platform/launchd_plists.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/embedded_resources.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/utf8.hpp"

namespace korvane::platform::macos {
namespace {

using vmk_common::ErrorKind;
using vmk_common::Result;

constexpr std::string_view kBundlePlaceholder = "com.pellam.korvane";
constexpr std::string_view kLowerNamePlaceholder = "korvane";
constexpr std::string_view kNamePlaceholder = "Korvane";

// The search resumes behind the inserted text, so a replacement that contains the placeholder,
// such as "korvane" by "korvane2", is not replaced again and the loop ends. `from` must not be
// empty, because an empty text is found at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Full Unicode lower-case mapping (one character may become several, a final sigma becomes "ς").
std::string to_lower_unicode(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // A text never needs more UTF-16 units than it has UTF-8 bytes: "é" takes two bytes and one
  // unit, an emoji four bytes and two units. The byte count is therefore enough room.
  std::u16string utf16(text.size(), u'\0');
  u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  // A failure in any of the three ICU steps gives the input back with its case unchanged instead
  // of an error.
  if (U_FAILURE(status)) return std::string(text);
  utf16.resize(static_cast<std::size_t>(length));

  // Lower-casing grows a text by at most a factor of three.
  std::u16string lower(utf16.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), utf16.data(),
                        static_cast<int32_t>(utf16.size()), "", &status);
  if (U_FAILURE(status)) return std::string(text);
  lower.resize(static_cast<std::size_t>(length));

  // One UTF-16 unit becomes at most three UTF-8 bytes, and a surrogate pair becomes four for its
  // two units. A result that fills the buffer exactly only raises ICU's warning about the missing
  // terminator, which U_FAILURE() does not count.
  std::string out(lower.size() * 3, '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, lower.data(),
              static_cast<int32_t>(lower.size()), &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Text for an XML element's content.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// One word for /bin/sh: unchanged when it holds only characters the shell never treats specially,
// else single-quoted.
std::string shell_word(std::string_view text) {
  // An empty text is not plain: it has to become '' or the shell would see no word at all.
  const bool plain = !text.empty() && text.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789._/-") == std::string_view::npos;
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped quote
      // added and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// The name goes into two file names and into XML text: it must be a single path component, and every
// character must be one that XML 1.0 can carry.
bool usable_app_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return false;
  if (!vmk_common::is_valid_utf8(name)) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
  const auto length = static_cast<int32_t>(name.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    // U8_NEXT moves i past the whole character, which is why the loop has no step of its own.
    // Ill-formed bytes, for which it gives a negative value, were refused above.
    U8_NEXT(bytes, i, length, c);
    const bool xml_char = c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) ||
                          (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    if (!xml_char) return false;
  }
  return true;
}

struct Template {
  std::string_view name;
  std::string_view missing;
  std::string_view not_text;
};
constexpr Template kDaemon{"daemon.plist", "daemon.plist not found in embedded resources",
                           "Failed to read daemon.plist"};
constexpr Template kAgent{"agent.plist", "agent.plist not found in embedded resources",
                          "Failed to read agent.plist"};

// The view is handed on without copying the text, so what the lookup returns must stay alive until
// the template has been filled.
Result<std::string_view> load_template(const ResourceLookup& resources, const Template& which) {
  const auto data = resources(which.name);
  if (!data) return vmk_common::fail(ErrorKind::NotFound, std::string(which.missing));
  if (!vmk_common::is_valid_utf8(*data))
    return vmk_common::fail(ErrorKind::InvalidData, std::string(which.not_text));
  return *data;
}

}  // namespace

std::optional<std::string_view> get_embedded_resource(std::string_view name) {
  // The table is flat, so a name matches when it is one relative component, however many separators
  // follow it.
  if (name.starts_with('/')) return std::nullopt;
  const auto end = name.find('/');
  const std::string_view component = name.substr(0, end);
  // "agent.plist//" has its first slash at 11 and nothing but slashes after it, so it passes;
  // "agent.plist/x" has another component at 12 and gives none.
  if (end != std::string_view::npos && name.find_first_not_of('/', end) != std::string_view::npos) {
    return std::nullopt;
  }
  for (const auto& resource : embedded_resources()) {
    if (resource.name == component) return resource.data;
  }
  return std::nullopt;
}

LaunchdPlists::LaunchdPlists(const vmk_common::config::AppNames& names, std::shared_ptr<MainBundle> bundle,
                             LaunchdDirs dirs, ResourceLookup resources)
    : names_(names), bundle_(std::move(bundle)), dirs_(std::move(dirs)), resources_(std::move(resources)) {}

// The identifier must be replaced first because its placeholder contains the lower-case one. With
// the name "Acme", the other order would turn "com.pellam.korvane" into "com.pellam.acme", and the
// identifier would find nothing to replace.
std::string LaunchdPlists::fill(std::string_view template_text, std::string_view name, bool xml) const {
  const auto value = [xml](std::string_view text) { return xml ? xml_escape(text) : std::string(text); };
  std::string out(template_text);
  if (const auto id = bundle_->bundle_identifier()) replace_all(out, kBundlePlaceholder, value(*id));
  // The lower-case step also acts on an inserted identifier that holds the placeholder.
  replace_all(out, kLowerNamePlaceholder, value(to_lower_unicode(name)));
  replace_all(out, kNamePlaceholder, value(name));
  return out;
}

std::string LaunchdPlists::fill_app_names(std::string_view template_text) const {
  return fill(template_text, names_.application_name(), false);
}

// launchd runs the daemon's program through "/bin/sh -c", so the path in that argument is filled as a
// shell word; the rest of the template as XML text.
std::string LaunchdPlists::fill_daemon(std::string_view template_text, std::string_view name) const {
  constexpr std::string_view dash_c = "<string>-c</string>";
  constexpr std::string_view open = "<string>";
  constexpr std::string_view close = "</string>";
  const auto after = template_text.find(dash_c);
  const auto start =
      after == std::string_view::npos ? after : template_text.find(open, after + dash_c.size());
  const auto stop = start == std::string_view::npos ? start : template_text.find(close, start);
  // Without a "-c" argument followed by a complete string element there is no shell word to build,
  // and the whole template is filled as XML.
  if (stop == std::string_view::npos) return fill(template_text, name, true);
  const std::size_t begin = start + open.size();
  // The middle piece is filled raw, then quoted, then escaped, the reverse of how it is read: the
  // XML parser undoes the escaping before the shell sees the quotes. A path holding "A&B" ends up
  // in single quotes with "A&amp;B" inside. The whole argument becomes one shell word, so the
  // template may hold only a program path there, not a command with arguments.
  return fill(template_text.substr(0, begin), name, true) +
         xml_escape(shell_word(fill(template_text.substr(begin, stop - begin), name, false))) +
         fill(template_text.substr(stop), name, true);
}

// The name is used with its case kept, "Acme" giving "com.pellam.Acme_service.plist", and must be
// a single path component. write_plists() passes the name it has checked.
std::filesystem::path LaunchdPlists::daemon_plist_path(std::string_view name) const {
  return dirs_.daemons / ("com.pellam." + std::string(name) + "_service.plist");
}

std::filesystem::path LaunchdPlists::agent_plist_path(std::string_view name) const {
  return dirs_.agents / ("com.pellam." + std::string(name) + "_server.plist");
}

std::filesystem::path LaunchdPlists::daemon_plist_path() const {
  return daemon_plist_path(names_.application_name());
}

std::filesystem::path LaunchdPlists::agent_plist_path() const {
  return agent_plist_path(names_.application_name());
}

Result<void> LaunchdPlists::write_plists() const {
  // One read of the name, so the one that was checked is the one used everywhere.
  const std::string name = names_.application_name();
  if (!usable_app_name(name)) {
    return vmk_common::fail(ErrorKind::InvalidInput,
                            "The application name cannot be used in the launchd property lists");
  }

  const auto daemon_template = load_template(resources_, kDaemon);
  if (!daemon_template) return std::unexpected(daemon_template.error());
  const std::string daemon = fill_daemon(*daemon_template, name);
  const auto agent_template = load_template(resources_, kAgent);
  if (!agent_template) return std::unexpected(agent_template.error());
  const std::string agent = fill(*agent_template, name, true);

  if (auto written = write_file_atomic(daemon_plist_path(name), daemon); !written) return written;
  if (auto written = write_file_atomic(agent_plist_path(name), agent); !written) return written;
  VMK_INFO(kLogTarget, "[write-plists] Wrote daemon and agent plists");
  return {};
}

}  // namespace korvane::platform::macos
