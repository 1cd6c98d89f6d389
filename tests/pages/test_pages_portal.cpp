// The real pages in a GNOME-like portal session (GTK on X, the real portal
// front end with the test back end): Settings shows what the desktop
// granted, "Ask again" after a refusal, the status card says what is
// missing, and Shortcuts offers the desktop shortcut.
#include "model_fixtures.h"
#include "portal_services.h"
#include "test_pages_driver.h"

using namespace parloo;
using namespace parloo::testing;
namespace fs = std::filesystem;

// One app session is taken from a refusal to a grant. The portal back end plays the desktop: it is
// told its answer before the page acts, and the page's text is then checked against that answer,
// so every change of answer has to come before the step that asks for it.
TEST(PortalPages, GrantsShownAskAgainAndTheDesktopShortcut) {
  if (!portal_front_end_installed()) GTEST_SKIP() << "xdg-desktop-portal is not installed (scripts/deps.sh installs it)";
  DesktopSession session;
  PortalServices portals;
  auto why = portals.start(session);
  ASSERT_TRUE(why.empty()) << why;
  // The refusal is set before the app starts, so a request made during start-up already meets it.
  // Waiting for the back end's OK keeps the app from getting ahead of the command.
  portals.backend.write_line("refuse remote");
  ASSERT_TRUE(portals.backend.wait_for_line("OK", 10s));

  const fs::path data = fs::path(session.env()["XDG_DATA_HOME"]) / "com.parloo.app";
  write_file(data / "settings.json",
             R"({"stt_provider":"local","local_model":"tiny","hotkey":"right_control","onboarded":true})");
  install_model(data / "models", "tiny", kMicroShape);
  auto env = session.env();
  // The session type says Wayland while no Wayland display is named. The app thus sees a Wayland
  // desktop, yet GTK has only X to draw on.
  env.erase("WAYLAND_DISPLAY");
  env["XDG_SESSION_TYPE"] = "wayland";
  env["XDG_CURRENT_DESKTOP"] = kPortalDesktop;
  env["NO_AT_BRIDGE"] = "1";
  env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  PageDriver driver(env, session.home() / "webdriver.log");
  driver.open(PARLOO_BINARY, {"--allow-automation"});
  ASSERT_TRUE(driver.wait_for("document.documentElement.dataset.ready === 'true'", 60s))
      << "the main page never finished its first render";

  EXPECT_TRUE(driver.wait_for("document.querySelector('#status-card .status-line')?.textContent === "
                              "'Keyboard control is not allowed, so Parloo cannot paste: ask again in Settings.'",
                              30s))
      << driver.text("#status-card");
  driver.click(".nav-item[data-page=\"settings\"]");
  // This has to stop the test on failure, because the button waited for here is the one clicked
  // after the grant.
  ASSERT_TRUE(driver.wait_for("document.querySelector('[data-wayland-row=accessibility] button') !== null", 30s))
      << driver.text("#permission-rows");
  EXPECT_NE(driver.text("[data-wayland-row=input_monitoring]").find("Press CTRL+ALT+space"), std::string::npos);
  EXPECT_NE(driver.text("[data-wayland-row=input_monitoring]").find("Ready"), std::string::npos);
  EXPECT_NE(driver.text("[data-wayland-row=accessibility]").find("Keyboard control was not allowed"),
            std::string::npos);

  // The user allows it the second time.
  portals.backend.write_line("grant remote");
  ASSERT_TRUE(portals.backend.wait_for_line("OK", 10s));
  driver.click("[data-wayland-row=accessibility] button");
  // A badge in the row is the sign of the grant; while access was refused, the row offered a
  // button.
  EXPECT_TRUE(driver.wait_for("document.querySelector('[data-wayland-row=accessibility] .badge') !== null", 30s))
      << driver.text("[data-wayland-row=accessibility]");
  EXPECT_TRUE(driver.wait_for("document.querySelector('#status-card .status-title')?.textContent === "
                              "'Ready to dictate'",
                              20s))
      << driver.text("#status-card");
  EXPECT_NE(driver.text("#status-card").find("Hold Ctrl+Alt+Space"), std::string::npos) << driver.text("#status-card");

  driver.click("#edit-shortcuts");
  ASSERT_TRUE(driver.wait_for("document.getElementById('shortcuts').open"));
  EXPECT_TRUE(driver.visible("#sc-portal-box"));
  EXPECT_NE(driver.text("#sc-portal").find("confirm"), std::string::npos);
  driver.select("#sc-portal-key", "F9");
  // The key picked in the page must come out at the back end as a bind request for "dictate",
  // which proves the whole way from the list to the portal.
  EXPECT_TRUE(portals.backend.wait_for_line("SHORTCUTS-BIND dictate F9", 30s));
}
