// The Linux X11 desktop integration, for start-up and the controller:
//
//   main_thread.h    init_gtk (X11 back end), post_to_main, call_on_main
//   shell.h          Shell: windows "main" and "overlay" with the embedded
//                    pages, the command/event bridge (event_emitter), show
//                    main window, overlay placement, run/quit
//   tray.h           Tray with "Settings…" and "Quit"; set_default_window_icon
//   x11/x11_keys.h   KeyListener / start_key_listener_or_log: XInput2 hotkey
//                    listener thread feeding a HotkeySender
//   x11/x11_paste.h  install_x11_paste: the paste back end behind paste()
//   x11/active_window.h active_window_class (the target application's name)
//   linux_system.h   get_permissions, launch at login, open_with_system
#pragma once

#include "platform/linux_system.h"
#include "platform/main_thread.h"
#include "platform/shell.h"
#include "platform/tray.h"
#include "platform/x11/x11_paste.h"
#include "platform/x11/x11_keys.h"
#include "platform/x11/active_window.h"
