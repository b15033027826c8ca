// The three AppleScripts only build one shell line each and hand it to "do shell script". These tests
// evaluate that small subset of AppleScript (string literals, "&", "quoted form of", "as text",
// variables and run-handler parameters), compare the shell line with the expected one and check it with
// bash -n and shellcheck.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>

#include "platform/fake/main_bundle.hpp"
#include "platform/launchd_plists.hpp"
#include "process.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace korvane::platform::macos {
namespace {

namespace fs = std::filesystem;

// What evaluating one script yields: the shell line, the prompt text, and whether administrator
// privileges were requested.
struct ShellScript {
  std::string line;
  std::string prompt;
  bool administrator = false;
};

// AppleScript's "quoted form of": single quotes, each ' written as '\''.
std::string quoted_form(std::string_view text) {
  // The quote is closed, an escaped quote is added and the quote is opened again, so a'b becomes
  // 'a'\''b'. Empty text becomes '' and remains one shell word.
  std::string out = "'";
  for (char c : text)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A small recursive-descent evaluator. text_ is the unread rest of the current statement, and the
// parsing methods consume it from the front. It is a view into the line buffer of run(), so it is
// valid only until the next line is read.
class MiniAppleScript {
 public:
  explicit MiniAppleScript(std::map<std::string, std::string> arguments) : args_(std::move(arguments)) {}

  // Evaluates the statements from top to bottom, so a variable must be set before a later line
  // uses it. Throws on anything outside the supported subset and when no shell command was found.
  ShellScript run(const std::string& source) {
    std::istringstream in(source);
    std::string raw;
    ShellScript script;
    bool ran = false;
    while (std::getline(in, raw)) {
      std::string_view line = trim(raw);
      if (line.empty() || line == "end run") continue;
      if (line.starts_with("on run {")) {
        bind_parameters(line);
      } else if (line.starts_with("set ")) {
        const auto to = line.find(" to ");
        if (to == std::string_view::npos) throw std::runtime_error("set without to: " + raw);
        // For set sh to "x" the separator is found at 6, so the name is the 2 characters from 4,
        // "sh", and the value starts at 10.
        const std::string name(trim(line.substr(4, to - 4)));
        text_ = line.substr(to + 4);
        vars_[name] = expression();
        expect_end(raw);
      } else if (line.starts_with("do shell script ")) {
        // 16 is the length of "do shell script ".
        text_ = line.substr(16);
        // Reads one term and not a whole expression, so a command joined with "&" must be in
        // parentheses. Without them the "&" would be met where the prompt is expected.
        script.line = term();
        if (!take("with prompt ")) throw std::runtime_error("no prompt: " + raw);
        script.prompt = term();
        script.administrator = take("with administrator privileges");
        expect_end(raw);
        ran = true;
      } else {
        // A statement the evaluator does not know stops the test instead of being skipped, so the
        // compared shell line cannot silently lack a part.
        throw std::runtime_error("not understood: " + raw);
      }
    }
    if (!ran) throw std::runtime_error("no do shell script");
    return script;
  }

 private:
  static std::string_view trim(std::string_view s) {
    // The cast matters because std::isspace is undefined for negative values, which bytes of
    // non-ASCII text can have where char is signed.
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
      s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
      s.remove_suffix(1);
    return s;
  }
  void skip_space() { text_ = trim(text_); }
  // Consumes the word if it comes next. On a mismatch only leading space is gone, so callers can
  // try one alternative after another.
  bool take(std::string_view word) {
    skip_space();
    if (!text_.starts_with(word)) return false;
    text_.remove_prefix(word.size());
    return true;
  }
  void expect_end(const std::string& raw) {
    skip_space();
    if (!text_.empty()) throw std::runtime_error("trailing text in: " + raw);
  }
  void bind_parameters(std::string_view line) {
    const auto close = line.find('}');
    // The list starts after the 8 characters of "on run {". Parameters are matched to the sample
    // arguments by name, not by position, and the last one is the piece with no comma after it.
    std::string_view list = line.substr(8, close - 8);
    while (!list.empty()) {
      const auto comma = list.find(',');
      const std::string name(trim(list.substr(0, comma)));
      if (!args_.contains(name)) throw std::runtime_error("no argument for parameter " + name);
      vars_[name] = args_.at(name);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
  }
  std::string expression() {
    std::string value = term();
    while (take("&"))
      value += term();
    return value;
  }
  // "quoted form of" applies to the next term only: with user set to alice, quoted form of user &
  // "x" gives 'alice'x. The keywords are tried before variable names, because "quoted" would
  // otherwise be read as a variable.
  std::string term() {
    skip_space();
    std::string value;
    if (take("quoted form of ")) {
      value = quoted_form(term());
    } else if (take("(")) {
      value = expression();
      if (!take(")")) throw std::runtime_error("missing )");
    } else if (!text_.empty() && text_.front() == '"') {
      value = string_literal();
    } else {
      std::size_t n = 0;
      while (n < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[n])) || text_[n] == '_'))
        ++n;
      const std::string name(text_.substr(0, n));
      if (name.empty() || !vars_.contains(name))
        throw std::runtime_error("unknown value at: " + std::string(text_));
      text_.remove_prefix(n);
      value = vars_.at(name);
    }
    // Values are already strings here, so the conversion is accepted and has no effect.
    take("as text");
    return value;
  }
  std::string string_literal() {
    std::string value;
    // Starts at 1 to pass the opening quote. At the closing quote everything up to and including
    // it is dropped, leaving text_ at what follows the literal.
    for (std::size_t i = 1; i < text_.size(); ++i) {
      const char c = text_[i];
      if (c == '"') {
        text_.remove_prefix(i + 1);
        return value;
      }
      if (c == '\\' && i + 1 < text_.size()) {
        // The character after a backslash is taken as it is, so an escaped quote does not end the
        // literal.
        value += text_[++i];
      } else {
        value += c;
      }
    }
    throw std::runtime_error("unterminated string");
  }

  std::map<std::string, std::string> args_;
  std::map<std::string, std::string> vars_;
  std::string_view text_;
};

// Sample arguments; the property-list text holds a single quote to exercise the quoting.
const std::map<std::string, std::string> kArguments = {{"daemon_file", "<d a='1'/>"},
                                                       {"agent_file", "<a/>"},
                                                       {"user", "alice"},
                                                       {"cur_pid", "4242"},
                                                       {"source_dir", "/private/tmp/stage dir/Korvane.app"}};

// Takes a script through the real lookup and name filling before evaluating it, so an error in
// either step also shows in the shell line.
ShellScript render(std::string_view resource) {
  const auto source = get_embedded_resource(resource);
  if (!source) throw std::runtime_error("missing resource");
  // The stock names: the placeholders fill to themselves.
  vmk_common::config::AppNames names("Korvane", "com.pellam");
  LaunchdPlists plists(names, std::make_shared<FakeMainBundle>());
  return MiniAppleScript(kArguments).run(plists.fill_app_names(*source));
}

TEST(LaunchdScripts, EachScriptBuildsTheExpectedShellLine) {
  const std::string daemon = "/Library/LaunchDaemons/com.pellam.Korvane_service.plist";
  const std::string agent = "/Library/LaunchAgents/com.pellam.Korvane_server.plist";
  const std::string quoted_agent = "'" + agent + "'";
  const std::string prefs = "/Users/alice/Library/Preferences/com.pellam.Korvane/";
  const std::string bundle = "'/Applications/Korvane.app'";
  const std::string source = "'/private/tmp/stage dir/Korvane.app'";
  // The daemon text <d a='1'/> has to arrive as '<d a='\''1'\''/>', which shows that the script
  // quotes it. The install and update lines share this part.
  const std::string write_plists = "echo '<d a='\\''1'\\''/>' > " + daemon + " && chown root:wheel " +
                                   daemon + ";" + "echo '<a/>' > " + agent + " && chown root:wheel " + agent +
                                   ";";
  // In the update line the source directory is tested before anything is unloaded, so a missing
  // source ends the script with the installed copy untouched. Under "set -e" a failing command
  // ends the script, hence the "|| true" after steps that may fail harmlessly, such as unloading a
  // job that is not loaded. The process given by cur_pid is left out of the kill.
  const struct Case {
    const char* resource;
    const char* prompt;
    std::string line;
  } cases[] = {
      {"install.scpt", "Korvane wants to install daemon and agent",
       write_plists + "cp -rf '" + prefs +
           "Korvane.toml' /var/root/Library/Preferences/com.pellam.Korvane/;" + "cp -rf '" + prefs +
           "Korvane2.toml' /var/root/Library/Preferences/com.pellam.Korvane/;" +
           "launchctl bootout system/com.pellam.Korvane_service 2>/dev/null || launchctl unload -w " +
           daemon + " 2>/dev/null || true;" + "launchctl bootstrap system " + daemon +
           " 2>/dev/null || launchctl load -w " + daemon + ";"},
      {"uninstall.scpt", "Korvane wants to unload daemon",
       "launchctl unload -w " + daemon + ";" + "/bin/rm " + daemon + ";" + "/bin/rm " + agent + ";"},
      {"update.scpt", "Korvane wants to update itself",
       "set -e;"
       "test -d " +
           source +
           " || exit 1;"
           "uid=$(id -u 'alice' 2>/dev/null || true);"
           "if [ -n \"$uid\" ]; then launchctl bootout gui/$uid " +
           quoted_agent + " 2>/dev/null || launchctl bootout user/$uid " + quoted_agent +
           " 2>/dev/null || launchctl unload -w " + quoted_agent + " || true; else launchctl unload -w " +
           quoted_agent + " || true; fi;" + "launchctl unload -w " + daemon + " || true;" +
           "pgrep -x 'Korvane' | grep -vx '4242' | xargs kill -9 || true;" + "{ rm -rf " + bundle +
           " && ditto " + source + " " + bundle + " && chown -R 'alice':staff " + bundle +
           " && { xattr -r -d com.apple.quarantine " + bundle + " || true; }; } || exit 1;" + write_plists +
           "launchctl load -w " + daemon + ";" + "agent_label=$(basename " + quoted_agent + " .plist);" +
           "if [ -n \"$uid\" ]; then launchctl bootstrap gui/$uid " + quoted_agent +
           " || launchctl bootstrap user/$uid " + quoted_agent + " || launchctl load -w " + quoted_agent +
           " || true; else launchctl load -w " + quoted_agent + " || true; fi;" +
           "if [ -n \"$uid\" ]; then launchctl kickstart -k gui/$uid/$agent_label 2>/dev/null || "
           "launchctl kickstart -k user/$uid/$agent_label 2>/dev/null || true; fi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource);
    const auto script = render(c.resource);
    EXPECT_EQ(script.prompt, c.prompt);
    EXPECT_TRUE(script.administrator);
    EXPECT_EQ(script.line, c.line);
  }
}

TEST(LaunchdScripts, ShellLinesPassBashAndShellcheck) {
  if (::access("/usr/bin/shellcheck", X_OK) != 0) GTEST_SKIP() << "shellcheck is missing";
  vmk_common::testing::TempDir tmp;
  for (const char* name : {"install.scpt", "uninstall.scpt", "update.scpt"}) {
    const fs::path file = tmp.path() / (std::string(name) + ".sh");
    // "do shell script" runs the line with /bin/sh.
    vmk_common::testing::write_file(file, "#!/bin/sh\n" + render(name).line + "\n");
    // With -n bash only parses the file, so none of the commands are executed.
    const auto syntax = testing::run_process({"/bin/bash", "-n", file.native()});
    EXPECT_EQ(syntax.exit_code, 0) << name << ": " << syntax.err;
    // Checks against plain sh, matching the first line written to the file. Findings below warning
    // level do not fail the test.
    const auto lint =
        testing::run_process({"/usr/bin/shellcheck", "-s", "sh", "-S", "warning", file.native()});
    EXPECT_EQ(lint.exit_code, 0) << name << ":\n" << lint.out << lint.err;
  }
}

TEST(LaunchdScripts, EveryPlaceholderFollowsTheApplicationName) {
  vmk_common::config::AppNames names("Acme", "com.pellam");
  LaunchdPlists plists(names, std::make_shared<FakeMainBundle>());
  for (const char* name : {"install.scpt", "uninstall.scpt", "update.scpt"}) {
    const std::string filled = plists.fill_app_names(*get_embedded_resource(name));
    // Leaving out the first letter catches both the capitalised and the lower-case placeholder.
    EXPECT_EQ(filled.find("orvane"), std::string::npos) << name;
    EXPECT_NE(filled.find("Acme wants to"), std::string::npos) << name;
    // Evaluates the filled text as well, since a replacement could leave no placeholder and still
    // break a statement.
    EXPECT_NO_THROW(MiniAppleScript(kArguments).run(filled)) << name;
  }
}

}  // namespace
}  // namespace korvane::platform::macos
