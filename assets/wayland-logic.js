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

// Settings rows for a Wayland session: what each one means and what to do
// when it is missing.
export function waylandPermissionRows(permissions) {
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
  if (!permissions?.input_monitoring) return 'Bind the key in your compositor.';
  if (!permissions?.accessibility) return 'Your compositor cannot take pasted text (no virtual keyboard or data control).';
  return null;
}
