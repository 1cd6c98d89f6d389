// Wayland sessions: the compositor binds that deliver the dictation key (the
// lines to paste into sway's and Hyprland's configuration) and what setup is
// still missing. No DOM here, so Node can import and test it.

// The key each hotkey setting stands for on Linux, as an XKB keysym, and the
// modifier that key itself sets (Hyprland matches a release with it held).
// "fn" has no Linux key: the program treats it as Right Ctrl.
const KEYS = {
  right_control: { keysym: 'Control_R', modifier: 'CTRL' },
  right_option: { keysym: 'Alt_R', modifier: 'ALT' },
  right_command: { keysym: 'Super_R', modifier: 'SUPER' },
};

export function isWayland(permissions) {
  return permissions?.session === 'wayland';
}

export function bindKey(hotkeyId) {
  return KEYS[hotkeyId] ?? KEYS.right_control;
}

// The lines for each compositor, one string per line. Without a compositor
// event for "another key went down", a separate Escape bind is the cancel.
export function compositorBinds(hotkeyId, program = 'parloo') {
  const { keysym, modifier } = bindKey(hotkeyId);
  return {
    keysym,
    sway: [
      `bindsym --no-repeat ${keysym} exec ${program} hotkey press`,
      `bindsym --release ${keysym} exec ${program} hotkey release`,
      `bindsym Escape exec ${program} hotkey cancel`,
    ],
    // At the release the key's own modifier is still down, hence "bindr =
    // CTRL, Control_R"; "bindn" lets Escape reach the window as well.
    hyprland: [
      `bind = , ${keysym}, exec, ${program} hotkey press`,
      `bindr = ${modifier}, ${keysym}, exec, ${program} hotkey release`,
      `bindn = , Escape, exec, ${program} hotkey cancel`,
    ],
  };
}

export const BIND_NOTES = {
  cancel:
    'Wayland does not let Parloo see other keys, so holding the key and pressing another one does not cancel ' +
    'as it does on X11. Escape (the last line) cancels instead.',
  sway: 'sway keeps Escape from your windows while the Escape line is set; leave it out if you need Escape there.',
  hyprland: '"bindr" runs on the key\'s release; "bindn" passes Escape on to the window too.',
  reload: 'Reload the configuration (swaymsg reload or hyprctl reload), then hold the key once.',
};

// GNOME and KDE sessions: the key and the paste keystroke go through the
// desktop portals, and the reply says what each one granted ("granted",
// "pending", "refused", "failed" or "unavailable").
export function isPortalSession(permissions) {
  return isWayland(permissions) && typeof permissions?.portal === 'object' && permissions.portal !== null;
}

// The shortcuts offered for the portal (the setting "portal_shortcut", in the
// portal's notation; empty means the first). Desktops bind no single
// modifier such as Right Ctrl through the portal.
export const PORTAL_SHORTCUTS = [
  { value: 'CTRL+ALT+space', label: 'Ctrl+Alt+Space' },
  { value: 'CTRL+SHIFT+space', label: 'Ctrl+Shift+Space' },
  { value: 'CTRL+ALT+d', label: 'Ctrl+Alt+D' },
  { value: 'F8', label: 'F8' },
  { value: 'F9', label: 'F9' },
  { value: 'F10', label: 'F10' },
];

// The setting's value as the dialog's choice (a value set by hand that is
// not in the list is shown as it is).
export function portalShortcut(setting) {
  if (!setting) return PORTAL_SHORTCUTS[0];
  return PORTAL_SHORTCUTS.find((s) => s.value === setting) ?? { value: setting, label: setting };
}

export const PORTAL_NOTES = {
  shortcut:
    'Your desktop binds Parloo\'s key through its shortcut portal, which takes combinations such as these ' +
    '(not a single modifier such as Right Ctrl). The desktop may ask you to confirm the binding, and its ' +
    'keyboard settings can change it later.',
  binds: 'The "parloo hotkey press/release" commands below work here too, bound in the desktop\'s custom shortcuts.',
};

// GNOME before 48 has no shortcut portal: a custom keyboard shortcut of
// GNOME's own runs "parloo hotkey toggle" (GNOME runs it on press only, so
// one press starts a hands-free dictation and the next finishes it).
export function gnomeToggle(permissions) {
  const portal = permissions?.portal;
  if (!isPortalSession(permissions) || portal.shortcut !== 'unavailable' || portal.desktop !== 'gnome') return null;
  const command = portal.toggle_command || 'parloo hotkey toggle';
  const binding = portal.toggle_binding || '<Control><Alt>space';
  return {
    state: portal.toggle_shortcut ?? 'unsupported', // "added", "absent" or "unsupported"
    command,
    binding,
    key: acceleratorLabel(binding),
    error: portal.toggle_error ?? '',
  };
}

// "<Control><Alt>space" as "Ctrl+Alt+Space".
export function acceleratorLabel(binding) {
  const names = { Control: 'Ctrl', Alt: 'Alt', Shift: 'Shift', Super: 'Super', Primary: 'Ctrl' };
  const parts = [];
  const key = String(binding).replace(/<([A-Za-z]+)>/g, (_, m) => {
    parts.push(names[m] ?? m);
    return '';
  });
  if (key) parts.push(key.length === 1 ? key.toUpperCase() : key[0].toUpperCase() + key.slice(1));
  return parts.join('+');
}

export function gnomeToggleNote(toggle) {
  const byHand =
    `To add it by hand: GNOME Settings → Keyboard → View and Customize Shortcuts → Custom Shortcuts → +, ` +
    `Name "Parloo dictation", Command "${toggle.command}", Shortcut ${toggle.key}.`;
  const how = `GNOME before version 48 offers no shortcut portal, so its own keyboard shortcut runs "${toggle.command}": ` +
    'press it to start dictating, and again to finish.';
  if (toggle.state === 'added') return `Added: press ${toggle.key} to start dictating, and again to finish. ${byHand}`;
  return `${how} ${byHand}`;
}

const PORTAL_TODO = {
  shortcut: {
    pending: 'Waiting for the desktop: confirm the shortcut if it asks.',
    refused: 'The desktop bound no key for Parloo. Ask again and confirm it.',
    unbound:
      'Your desktop keeps Parloo\'s shortcut without a key (another program may hold it): give "Dictate (hold to talk)" ' +
      'a key in the desktop\'s shortcut settings, then ask again.',
    failed: 'The desktop\'s shortcut portal did not answer. Ask again.',
    unavailable: 'This desktop offers no shortcut portal: bind "parloo hotkey press" and "release" in its keyboard settings.',
  },
  keyboard: {
    pending: 'Waiting for the desktop: allow keyboard control if it asks.',
    refused: 'Keyboard control was not allowed, so Parloo cannot press Ctrl+V. Ask again and allow it.',
    failed: 'The desktop\'s remote-desktop portal did not answer. Ask again.',
    unavailable: 'This desktop offers no way to press Ctrl+V for Parloo: the text stays on the clipboard.',
  },
};

function portalRow(kind, feature, title, purpose, permissions) {
  const state = permissions.portal[feature] ?? 'unavailable';
  const detail = permissions.portal[`${feature}_detail`] ?? '';
  const ok = state === 'granted';
  let todo = ok ? detail : PORTAL_TODO[feature][state] ?? PORTAL_TODO[feature].failed;
  if (ok && permissions.portal[`${feature}_other`]) {
    todo = `Your desktop bound ${detail} instead of the shortcut chosen here: hold ${detail}, or change it in the desktop's shortcut settings.`;
  }
  const toggle = feature === 'shortcut' ? gnomeToggle(permissions) : null;
  if (toggle) {
    todo = toggle.state === 'added'
      ? `Press ${toggle.key} once: GNOME runs "${toggle.command}".`
      : 'GNOME before 48 has no shortcut portal: add GNOME\'s keyboard shortcut in Shortcuts.';
  }
  return {
    kind,
    title,
    purpose,
    ok,
    state,
    // Asking again helps only after an answer that was not a yes.
    ask: state === 'refused' || state === 'failed' || state === 'unbound',
    todo,
  };
}

// The key a portal session's status card names: what the desktop bound when
// it is another key than the one asked for, else the shortcut asked for
// (desktops may describe a binding in words, "Press CTRL+ALT+space").
export function portalKeyLabel(permissions, setting) {
  const portal = permissions?.portal ?? {};
  if (portal.shortcut === 'granted' && portal.shortcut_other && portal.shortcut_detail) return portal.shortcut_detail;
  const toggle = gnomeToggle(permissions);
  if (toggle) return toggle.key;
  return portalShortcut(setting).label;
}

// Settings rows for a Wayland session: what each one means and what to do
// when it is missing.
export function waylandPermissionRows(permissions) {
  if (isPortalSession(permissions)) {
    const shortcut = portalRow('input_monitoring', 'shortcut', 'Desktop shortcut', 'global hotkey', permissions);
    // A compositor bind that reached Parloo works as well as the portal's.
    if (!shortcut.ok && permissions.input_monitoring) Object.assign(shortcut, { ok: true, ask: false, todo: '' });
    return [shortcut, portalRow('accessibility', 'keyboard', 'Keyboard control', 'text injection', permissions)];
  }
  return [
    {
      kind: 'input_monitoring',
      title: 'Compositor bind',
      purpose: 'global hotkey',
      ok: Boolean(permissions?.input_monitoring),
      todo: 'Bind the key in your compositor (Shortcuts shows the lines), then hold it once.',
    },
    {
      kind: 'accessibility',
      title: 'Paste protocols',
      purpose: 'text injection',
      ok: Boolean(permissions?.accessibility),
      todo: 'Use a compositor offering virtual-keyboard and data-control (sway, Hyprland, river, niri).',
    },
  ];
}

// The status card's line while something is missing; null when both are there.
export function waylandSetupLine(permissions) {
  if (isPortalSession(permissions)) {
    const [shortcut, keyboard] = waylandPermissionRows(permissions);
    if (!shortcut.ok) {
      const toggle = gnomeToggle(permissions);
      if (toggle) {
        return toggle.state === 'added'
          ? `Press ${toggle.key} to start a dictation, and again to finish it.`
          : 'GNOME has no shortcut for Parloo yet: add it in Settings → Shortcuts.';
      }
      if (shortcut.state === 'unbound') return 'Parloo\'s shortcut has no key on your desktop: give it one in the desktop\'s shortcut settings.';
      return shortcut.state === 'pending'
        ? 'Confirm Parloo\'s shortcut when your desktop asks.'
        : 'Parloo\'s shortcut is not bound: ask again in Settings.';
    }
    if (!keyboard.ok) {
      return keyboard.state === 'pending'
        ? 'Allow keyboard control when your desktop asks, so Parloo can paste.'
        : 'Keyboard control is not allowed, so Parloo cannot paste: ask again in Settings.';
    }
    return null;
  }
  if (!permissions?.input_monitoring) return 'Bind the key in your compositor.';
  if (!permissions?.accessibility) return 'Your compositor cannot take pasted text (no virtual keyboard or data control).';
  return null;
}
