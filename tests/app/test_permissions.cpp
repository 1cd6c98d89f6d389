// Permissions and launch at login: the launch agent and System Settings
// addresses (macOS facts kept as logic), the XDG autostart entry and its Exec
// quoting, and the Linux status as the display reports it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "keys/hyprland_config.h"
#include "app/permissions.h"
#include "platform/linux_system.h"
#include "app/programs.h"
#include "support.h"

using namespace parloo;
using namespace parloo::desktop;
using namespace parloo::testing;
namespace fs = std::filesystem;

namespace {

// Sets (or unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  // Keeps only the pointer to the name, so the name has to outlive the object; the callers pass
  // string literals. The old value is copied at once, because setenv may invalidate what getenv
  // returned.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  // Puts the old state back even when an assertion leaves the test early. Objects nested on one
  // variable unwind in reverse order, so the outermost value comes back last.
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty when the variable was unset before, which is restored by unsetting it and not by storing
  // an empty string.
  std::optional<std::string> old_;
};

}  // namespace

// The whole text is compared, so a change in spacing or key order fails here too. The program path
// is the only argument, with no shell in between.
TEST(LaunchAgent, ContentLineByLine) {
  EXPECT_EQ(launch_agent_plist("/Applications/Parloo.app/Contents/MacOS/parloo"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key><string>com.parloo.app</string>\n"
            "  <key>ProgramArguments</key><array><string>/Applications/Parloo.app/Contents/MacOS/parloo</string></array>\n"
            "  <key>RunAtLoad</key><true/>\n"
            "</dict>\n"
            "</plist>\n");
  EXPECT_EQ(launch_agent_path("/Users/me"), fs::path("/Users/me/Library/LaunchAgents/com.parloo.app.plist"));
}

TEST(LaunchAgent, PathEscaping) {
  struct Case {
    const char* path;
    const char* escaped;
  } cases[] = {
      {"/a&b", "/a&amp;b"},
      {"/x<y>z", "/x&lt;y&gt;z"},
      {"/&lt;", "/&amp;lt;"},  // "&" first, so an existing entity is escaped again
      {"/it's \"quoted\"", "/it's \"quoted\""},
  };
  // Only the ampersand and the angle brackets are escaped; quotes may stand as they are in XML
  // element text.
  for (const auto& c : cases) EXPECT_EQ(escape_launch_agent_path(c.path), c.escaped) << c.path;
}

TEST(SystemSettings, AddressesOfTheThreePanes) {
  EXPECT_EQ(system_settings_address("accessibility"),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
  EXPECT_EQ(system_settings_address("input_monitoring"),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent");
  EXPECT_EQ(system_settings_address("microphone"),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone");
  // An unknown pane gives no address at all, so the caller cannot open a wrong page by mistake.
  EXPECT_EQ(system_settings_address("camera"), std::nullopt);
  EXPECT_EQ(system_settings_address(""), std::nullopt);
}

TEST(Autostart, ExecArgumentQuoting) {
  struct Case {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/usr/bin/parloo", "\"/usr/bin/parloo\""},
      {"/opt/My Apps/parloo", "\"/opt/My Apps/parloo\""},
      {"/a\"b", "\"/a\\\\\"b\""},          // \" then the string escape doubles the backslash
      {"/cost$HOME/`x`", "\"/cost\\\\$HOME/\\\\`x\\\\`\""},
      {"/back\\slash", "\"/back\\\\\\\\slash\""},  // four backslashes for one
      {"/100%/p", "\"/100%%/p\""},
      {"/line\nbreak", "\"/line\\nbreak\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_argument(c.path), c.exec) << c.path;
}

TEST(Autostart, EntryContentAndPath) {
  std::string entry = autostart_desktop_entry("/opt/parloo/parloo");
  // A reverse search limited to position 0 finds the text only at the very start, so the group
  // header has to come first.
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
  // The newlines on both sides make sure that a whole line matches and not part of a longer one.
  EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(entry.find("\nName=Parloo\n"), std::string::npos);
  EXPECT_NE(entry.find("\nExec=\"/opt/parloo/parloo\"\n"), std::string::npos);
  EXPECT_EQ(entry.back(), '\n');
  // The null pointer stands for XDG_CONFIG_HOME being unset, which selects .config under the home
  // directory.
  EXPECT_EQ(autostart_entry_path("/home/u", nullptr), fs::path("/home/u/.config/autostart/com.parloo.app.desktop"));
  EXPECT_EQ(autostart_entry_path("/home/u", "/cfg"), fs::path("/cfg/autostart/com.parloo.app.desktop"));
  // A relative XDG_CONFIG_HOME is invalid and ignored.
  EXPECT_EQ(autostart_entry_path("/home/u", "cfg"), fs::path("/home/u/.config/autostart/com.parloo.app.desktop"));
}

TEST(LaunchAtLogin, WritesAndRemovesTheAutostartEntry) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  // Unset so that the path is derived from the temporary HOME. A value from the developer's
  // session would make this test change their real autostart entry.
  ScopedEnv config_env("XDG_CONFIG_HOME", std::nullopt);
  fs::path entry = home.path() / ".config/autostart/com.parloo.app.desktop";

  EXPECT_FALSE(launch_at_login_enabled());
  ASSERT_TRUE(set_launch_at_login(false).ok()) << "disabling with no entry changes nothing";
  EXPECT_FALSE(fs::exists(entry));

  ASSERT_TRUE(set_launch_at_login(true).ok());
  EXPECT_TRUE(launch_at_login_enabled());
  std::string content = read_file(entry);
  auto self = executable_path();
  ASSERT_TRUE(self.ok());
  // The test program is neither parloo nor one of its helper programs, so the entry names the
  // test's own executable.
  EXPECT_EQ(content, autostart_desktop_entry(*self));
  // Enabling again replaces the entry.
  write_file(entry, "stale");
  ASSERT_TRUE(set_launch_at_login(true).ok());
  EXPECT_EQ(read_file(entry), autostart_desktop_entry(*self));

  // Removing works on the entry whatever it holds, and the state is then read from the file again
  // instead of being remembered.
  ASSERT_TRUE(set_launch_at_login(false).ok());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(launch_at_login_enabled());
}

// parloo and parloo-desktop find each other in a build directory (side by
// side) and in an installation (bin/ and libexec/parloo/); the autostart
// entry names parloo whichever of the two writes it.
TEST(Programs, CommandAndDesktopProgramFindEachOther) {
  struct Case {
    fs::path command;
    fs::path beside;
    fs::path installed;
  };
  const Case cases[] = {
      {"/usr/bin/parloo", "/usr/bin/parloo-desktop", "/usr/libexec/parloo/parloo-desktop"},
      {"/home/u/src/build/parloo", "/home/u/src/build/parloo-desktop", "/home/u/src/libexec/parloo/parloo-desktop"},
      {"/opt/p q/bin/parloo", "/opt/p q/bin/parloo-desktop", "/opt/p q/libexec/parloo/parloo-desktop"},
      {"/parloo", "/parloo-desktop", "/libexec/parloo/parloo-desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.string());
    // The order matters: the program next to the command is tried first, so a build directory uses
    // its own programs before any installed ones.
    auto candidates = desktop_program_candidates(c.command);
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0], c.beside);
    // The installed place is found by going up one directory from the command's own. For /parloo
    // the parent of the root is the root itself, which gives /libexec.
    EXPECT_EQ(candidates[1], c.installed);
    // The mapping also works backwards: from the helper's path alone, the command beside it is
    // found.
    EXPECT_EQ(command_program_for(c.beside), c.command);
  }
  // From libexec/parloo the way leads up two levels to the prefix and then into bin, so any prefix
  // works, even one with spaces.
  EXPECT_EQ(command_program_for("/usr/libexec/parloo/parloo-desktop"), fs::path("/usr/bin/parloo"));
  EXPECT_EQ(command_program_for("/opt/p q/libexec/parloo/parloo-desktop"), fs::path("/opt/p q/bin/parloo"));
  // Any other program (a test, say) is its own command program.
  auto self = executable_path();
  ASSERT_TRUE(self.ok());
  // The fallback for unknown programs is what lets the launch-at-login tests predict the entry's
  // content.
  auto command = command_program_path();
  ASSERT_TRUE(command.ok());
  EXPECT_EQ(*command, *self);
}

// parloo hands every command but "hotkey" to parloo-cli, beside it or in
// ../libexec/parloo; parloo-cli, like the desktop program, names parloo as
// the program the user runs (the autostart entry, the desktop program's place).
TEST(Programs, CommandLineProgramSitsBesideParlooOrInLibexec) {
  struct Case {
    fs::path command;
    fs::path beside;
    fs::path installed;
  };
  const Case cases[] = {
      {"/usr/bin/parloo", "/usr/bin/parloo-cli", "/usr/libexec/parloo/parloo-cli"},
      {"/home/u/src/build/parloo", "/home/u/src/build/parloo-cli", "/home/u/src/libexec/parloo/parloo-cli"},
      {"/opt/p q/bin/parloo", "/opt/p q/bin/parloo-cli", "/opt/p q/libexec/parloo/parloo-cli"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.string());
    // The same two places as for the desktop program, again with the neighbour first.
    auto candidates = command_line_candidates(c.command);
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0], c.beside);
    EXPECT_EQ(candidates[1], c.installed);
    EXPECT_EQ(command_program_for(c.beside), c.command);
  }
  EXPECT_EQ(command_program_for("/usr/libexec/parloo/parloo-cli"), fs::path("/usr/bin/parloo"));
}

TEST(LaunchAtLogin, AnyEntryCountsAndFileErrorsAreReported) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv config_env("XDG_CONFIG_HOME", std::nullopt);
  // A directory takes the entry's name. The enabled check looks only at whether something is
  // there, while writing needs to replace it with a file and fails.
  fs::create_directories(home.path() / ".config/autostart/com.parloo.app.desktop");
  EXPECT_TRUE(launch_at_login_enabled()) << "a directory in its place counts as present";
  auto status = set_launch_at_login(true);
  ASSERT_FALSE(status.ok());
  // The wording comes from the system, so the test only asks that there is some.
  EXPECT_FALSE(status.error().message.empty());

  // The autostart directory cannot be created: a file stands in its way.
  TempDir other;
  // Nested over home_env. At the end of the test this one is undone first, restoring the first
  // temporary path, and home_env then restores the original.
  ScopedEnv other_home("HOME", other.path().string());
  write_file(other.path() / ".config/autostart", "not a directory");
  status = set_launch_at_login(true);
  ASSERT_FALSE(status.ok());
  EXPECT_FALSE(status.error().message.empty());
}

TEST(LaunchAtLogin, WithoutHome) {
  // An empty HOME is no home either: nothing may land in the working directory.
  TempDir work;
  auto old_dir = fs::current_path();
  // With an empty HOME a carelessly joined path would be relative, so the working directory is
  // moved to a place where such a mistake can be seen.
  fs::current_path(work.path());
  for (auto home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv home_env("HOME", home);
    ScopedEnv config_env("XDG_CONFIG_HOME", std::nullopt);
    // A decoy at exactly that relative path. It must not be reported as enabled, replaced or
    // removed, which the checks below test in turn.
    write_file(work.path() / ".config/autostart/com.parloo.app.desktop", "stale");
    EXPECT_FALSE(launch_at_login_enabled());
    auto status = set_launch_at_login(true);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, "HOME is not set");
    // Disabling fails as well instead of passing as nothing to do, since without a home the
    // entry's place is unknown.
    status = set_launch_at_login(false);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, "HOME is not set");
    EXPECT_EQ(read_file(work.path() / ".config/autostart/com.parloo.app.desktop"), "stale");
  }
  // Goes back before the temporary directory is removed, as the object is destroyed after this
  // line.
  fs::current_path(old_dir);
}

TEST(Permissions, WaylandSessionsReportBothFalse) {
  // Unset because under Hyprland a bind in the user's configuration could turn input_monitoring
  // true.
  ScopedEnv hyprland("HYPRLAND_INSTANCE_SIGNATURE", std::nullopt);
  // Either sign is enough for a Wayland session: the second pair claims x11 but has a Wayland
  // display set.
  for (auto [type, wayland] : {std::pair<const char*, const char*>{"wayland", nullptr}, {"x11", "wayland-0"}}) {
    ScopedEnv type_env("XDG_SESSION_TYPE", std::string(type));
    ScopedEnv wayland_env("WAYLAND_DISPLAY", wayland ? std::optional<std::string>(wayland) : std::nullopt);
    EXPECT_TRUE(wayland_session());
    PermissionStatus status = get_permissions();
    EXPECT_FALSE(status.accessibility);
    EXPECT_FALSE(status.input_monitoring);
  }
  EXPECT_EQ(permissions_json({true, false}), "{\"accessibility\":true,\"input_monitoring\":false}");
}

TEST(Permissions, NoDisplayMeansNothingIsGranted) {
  ScopedEnv type_env("XDG_SESSION_TYPE", std::string("x11"));
  ScopedEnv wayland_env("WAYLAND_DISPLAY", std::nullopt);
  // A high display number, on which no X server is expected to listen, so the session counts as
  // X11 but the connection fails.
  ScopedEnv display("DISPLAY", std::string(":4095"));
  PermissionStatus status = get_permissions();
  EXPECT_FALSE(status.accessibility);
  EXPECT_FALSE(status.input_monitoring);
}

TEST(HyprlandConfig, BindsOfTheHotkey) {
  struct Case {
    const char* name;
    const char* text;
    bool binds;
  };
  // The dispatcher is looked for at a fixed field: the third normally, the fourth with the d flag,
  // which adds a description. That is why "the command as the key" fails, where the third field
  // holds the command itself. Text after a # is dropped before the fields are read, and only a
  // press counts, not a release.
  const Case cases[] = {
      {"plain bind", "$mod = SUPER\nbind = , Control_R, exec, parloo hotkey press\n", true},
      {"no spaces, a full path", "bind=SUPER,D,exec,/usr/bin/parloo hotkey press", true},
      {"flags and indent", "  binde = CTRL, F9, exec, parloo hotkey press", true},
      {"execr", "bind = , F9, execr, parloo hotkey press", true},
      {"with a description", "bindd = , F9, Dictate, exec, parloo hotkey press", true},
      {"comment after it", "bind = , F9, exec, parloo hotkey press # dictation", true},
      {"last line without a newline, CRLF before", "monitor = ,preferred,auto,1\r\nbind = , F9, exec, parloo hotkey press", true},
      {"commented out", "# bind = , F9, exec, parloo hotkey press", false},
      {"comment before the command", "bind = , F9, exec, # parloo hotkey press", false},
      {"only the release", "bindr = , F9, exec, parloo hotkey release", false},
      {"another program", "bind = , F9, exec, other hotkey press", false},
      {"another dispatcher", "bind = , F9, pass, parloo hotkey press", false},
      {"the command as the key", "bind = , exec, parloo hotkey press", false},
      {"not a bind", "exec-once = parloo hotkey press", false},
      {"unbind", "unbind = , F9, exec, parloo hotkey press", false},
      {"a variable named like a bind", "$bind2 = , F9, exec, parloo hotkey press", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hyprland_config_binds_hotkey(c.text), c.binds) << c.name;
  }
  EXPECT_EQ(hyprland_config_path("/home/u", nullptr), fs::path("/home/u/.config/hypr/hyprland.conf"));
  EXPECT_EQ(hyprland_config_path("/home/u", "/cfg"), fs::path("/cfg/hypr/hyprland.conf"));
  // As with the autostart entry, a relative XDG_CONFIG_HOME is ignored.
  EXPECT_EQ(hyprland_config_path("/home/u", "cfg"), fs::path("/home/u/.config/hypr/hyprland.conf"));
}

// Under Hyprland the bind in its configuration file counts before the
// key's first press; the file is read only under Hyprland.
TEST(Permissions, HyprlandBindCountsBeforeItsFirstPress) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv config_env("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv type_env("XDG_SESSION_TYPE", std::string("wayland"));
  // Cleared together with SWAYSOCK, so that the Hyprland signature set per case is the only
  // compositor sign that differs.
  ScopedEnv wayland_env("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv sway_env("SWAYSOCK", std::nullopt);
  const fs::path config = home.path() / ".config/hypr/hyprland.conf";
  const std::string bind = "bind = , Control_R, exec, parloo hotkey press\n";
  struct Case {
    const char* name;
    bool hyprland;
    std::optional<std::string> content;
    bool counts;
  };
  // The oversized file starts with a good bind and goes on with a comment, so its size alone makes
  // it fail. The same bind does not count either when the session is not Hyprland.
  const Case cases[] = {
      {"no file", true, std::nullopt, false},
      {"a bind", true, bind, true},
      {"no bind", true, "bind = SUPER, Q, exec, kitty\n", false},
      {"not under Hyprland", false, bind, false},
      {"over the size limit", true, bind + std::string(kMaxHyprlandConfigBytes, '#'), false},
  };
  for (const auto& c : cases) {
    ScopedEnv signature("HYPRLAND_INSTANCE_SIGNATURE", c.hyprland ? std::optional<std::string>("abc_1_2") : std::nullopt);
    // Removes what the previous case wrote, so that a case without content really finds no file.
    fs::remove_all(config.parent_path());
    if (c.content) write_file(config, *c.content);
    EXPECT_EQ(get_permissions().input_monitoring, c.counts) << c.name;
  }
  // A directory in the file's place is no configuration.
  ScopedEnv signature("HYPRLAND_INSTANCE_SIGNATURE", std::string("abc_1_2"));
  fs::remove_all(config.parent_path());
  // Opening a directory for reading can succeed on Linux, so this has to come out as no bind and
  // not as an error.
  fs::create_directories(config);
  EXPECT_FALSE(get_permissions().input_monitoring);
}
