import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  BIND_NOTES,
  bindKey,
  acceleratorLabel,
  compositorBinds,
  gnomeToggle,
  gnomeToggleNote,
  isPortalSession,
  portalKeyLabel,
  PORTAL_SHORTCUTS,
  portalShortcut,
  isWayland,
  waylandPermissionRows,
  waylandSetupLine,
} from '../../assets/wayland-logic.js';

describe('compositor binds', () => {
  const cases = [
    ['right_control', 'Control_R', 'CTRL'],
    ['right_option', 'Alt_R', 'ALT'],
    ['right_command', 'Super_R', 'SUPER'],
    ['fn', 'Control_R', 'CTRL'], // the program's Linux table treats fn as Right Ctrl
    [undefined, 'Control_R', 'CTRL'],
    ['no_such_key', 'Control_R', 'CTRL'],
  ];
  for (const [hotkey, keysym, modifier] of cases) {
    test(`${hotkey} binds ${keysym}`, () => {
      assert.deepEqual(bindKey(hotkey), { keysym, modifier });
      const binds = compositorBinds(hotkey);
      assert.equal(binds.keysym, keysym);
      assert.deepEqual(binds.sway, [
        `bindsym --no-repeat ${keysym} exec parloo hotkey press`,
        `bindsym --release ${keysym} exec parloo hotkey release`,
        'bindsym Escape exec parloo hotkey cancel',
      ]);
      assert.deepEqual(binds.hyprland, [
        `bind = , ${keysym}, exec, parloo hotkey press`,
        `bindr = ${modifier}, ${keysym}, exec, parloo hotkey release`,
        'bindn = , Escape, exec, parloo hotkey cancel',
      ]);
    });
  }

  test('the program path goes into every line', () => {
    const binds = compositorBinds('right_control', '/opt/parloo/bin/parloo');
    for (const line of [...binds.sway, ...binds.hyprland]) assert.match(line, /\/opt\/parloo\/bin\/parloo hotkey (press|release|cancel)$/);
  });

  test('the notes explain the Escape bind and bindr', () => {
    assert.match(BIND_NOTES.cancel, /Escape/);
    assert.match(BIND_NOTES.hyprland, /bindr/);
  });
});

describe('Wayland setup', () => {
  const cases = [
    ['nothing yet', { session: 'wayland' }, 'Bind the key in your compositor.', [false, false]],
    ['bind but no protocols', { session: 'wayland', input_monitoring: true }, 'Your compositor cannot take pasted text (no virtual keyboard or data control).', [true, false]],
    ['protocols but no bind', { session: 'wayland', accessibility: true }, 'Bind the key in your compositor.', [false, true]],
    ['both', { session: 'wayland', accessibility: true, input_monitoring: true }, null, [true, true]],
    ['no reply at all', undefined, 'Bind the key in your compositor.', [false, false]],
  ];
  for (const [name, permissions, line, oks] of cases) {
    test(name, () => {
      assert.equal(waylandSetupLine(permissions), line);
      const rows = waylandPermissionRows(permissions);
      assert.deepEqual(rows.map((r) => r.kind), ['input_monitoring', 'accessibility']);
      assert.deepEqual(rows.map((r) => r.ok), oks);
      for (const row of rows) assert.ok(row.todo.length > 0);
    });
  }

  test('only the Wayland reply counts as Wayland', () => {
    assert.equal(isWayland({ session: 'wayland' }), true);
    assert.equal(isWayland({ accessibility: true, input_monitoring: true }), false);
    assert.equal(isWayland(undefined), false);
  });
});

describe('portal sessions (GNOME, KDE)', () => {
  const portal = (shortcut, keyboard, extra = {}) => ({
    session: 'wayland',
    accessibility: keyboard === 'granted',
    input_monitoring: shortcut === 'granted',
    portal: { shortcut, shortcut_detail: 'Press CTRL+ALT+space', keyboard, keyboard_detail: '' },
    ...extra,
  });
  // [name, permissions, setup line (null: ready), rows ok, rows offering "Ask again"]
  const cases = [
    ['both granted', portal('granted', 'granted'), null, [true, true], [false, false]],
    ['shortcut waiting for the user', portal('pending', 'granted'), "Confirm Parloo's shortcut when your desktop asks.",
      [false, true], [false, false]],
    ['shortcut refused', portal('refused', 'granted'), "Parloo's shortcut is not bound: ask again in Settings.",
      [false, true], [true, false]],
    ['no shortcut portal but a compositor bind arrived', portal('unavailable', 'granted', { input_monitoring: true }),
      null, [true, true], [false, false]],
    ['keyboard waiting', portal('granted', 'pending'), 'Allow keyboard control when your desktop asks, so Parloo can paste.',
      [true, false], [false, false]],
    ['keyboard refused', portal('granted', 'refused'),
      'Keyboard control is not allowed, so Parloo cannot paste: ask again in Settings.', [true, false], [false, true]],
    ['keyboard failed', portal('granted', 'failed'),
      'Keyboard control is not allowed, so Parloo cannot paste: ask again in Settings.', [true, false], [false, true]],
  ];
  for (const [name, permissions, line, oks, asks] of cases) {
    test(name, () => {
      assert.equal(isPortalSession(permissions), true);
      assert.equal(waylandSetupLine(permissions), line);
      const rows = waylandPermissionRows(permissions);
      assert.deepEqual(rows.map((r) => r.kind), ['input_monitoring', 'accessibility']);
      assert.deepEqual(rows.map((r) => r.ok), oks);
      assert.deepEqual(rows.map((r) => r.ask), asks);
      for (const row of rows) if (!row.ok) assert.ok(row.todo.length > 0);
    });
  }

  test('the granted shortcut shows what the desktop bound', () => {
    assert.equal(waylandPermissionRows(portal('granted', 'granted'))[0].todo, 'Press CTRL+ALT+space');
  });

  test('a wlroots or X11 reply is no portal session', () => {
    assert.equal(isPortalSession({ session: 'wayland', accessibility: true, input_monitoring: true }), false);
    assert.equal(isPortalSession({ accessibility: true, input_monitoring: true, portal: {} }), false);
    assert.equal(isPortalSession(undefined), false);
  });
});

describe('portal shortcut setting', () => {
  const cases = [
    [undefined, 'CTRL+ALT+space', 'Ctrl+Alt+Space'],
    ['', 'CTRL+ALT+space', 'Ctrl+Alt+Space'],
    ['F9', 'F9', 'F9'],
    ['CTRL+SHIFT+space', 'CTRL+SHIFT+space', 'Ctrl+Shift+Space'],
    ['ALT+F1', 'ALT+F1', 'ALT+F1'], // set by hand: shown as it is
  ];
  for (const [setting, value, label] of cases) {
    test(`${setting}`, () => {
      assert.deepEqual(portalShortcut(setting), { value, label });
    });
  }
  test('no bare modifier is offered', () => {
    for (const { value } of PORTAL_SHORTCUTS) assert.ok(!/^(CTRL|ALT|SHIFT|LOGO)$/.test(value));
  });
});

describe('the desktop binds nothing or another key (KDE)', () => {
  const kde = (shortcut, detail, other = false) => ({
    session: 'wayland',
    accessibility: true,
    input_monitoring: shortcut === 'granted',
    portal: { shortcut, shortcut_detail: detail, shortcut_other: other, keyboard: 'granted', desktop: 'kde' },
  });
  // [name, permissions, setup line, row ok, row asks again, row text matches, status card key]
  const cases = [
    ['bound as asked', kde('granted', 'Ctrl+Alt+Space'), null, true, false, /^Ctrl\+Alt\+Space$/, 'Ctrl+Alt+Space'],
    ['another key', kde('granted', 'Meta+D', true), null, true, false, /bound Meta\+D instead.*hold Meta\+D/, 'Meta+D'],
    ['kept without a key', kde('unbound', 'the desktop keeps the dictation shortcut without a key'),
      "Parloo's shortcut has no key on your desktop: give it one in the desktop's shortcut settings.", false, true,
      /without a key.*"Dictate \(hold to talk\)".*ask again/, 'Ctrl+Alt+Space'],
    ['bound nothing', kde('refused', 'the desktop bound no dictation shortcut'),
      "Parloo's shortcut is not bound: ask again in Settings.", false, true, /bound no key/, 'Ctrl+Alt+Space'],
  ];
  for (const [name, permissions, line, ok, ask, text, key] of cases) {
    test(name, () => {
      assert.equal(waylandSetupLine(permissions), line);
      const [row] = waylandPermissionRows(permissions);
      assert.equal(row.ok, ok);
      assert.equal(row.ask, ask);
      assert.match(row.todo, text);
      assert.equal(portalKeyLabel(permissions, ''), key);
    });
  }
});

describe('GNOME before 48: the toggle shortcut', () => {
  const gnome = (toggle, extra = {}) => ({
    session: 'wayland',
    accessibility: true,
    input_monitoring: false,
    portal: {
      shortcut: 'unavailable', keyboard: 'granted', desktop: 'gnome', toggle_shortcut: toggle,
      toggle_command: 'parloo hotkey toggle', toggle_binding: '<Control><Alt>space', toggle_error: '', ...extra,
    },
  });
  test('offered only in a GNOME session without the shortcut portal', () => {
    assert.equal(gnomeToggle(gnome('absent')).state, 'absent');
    assert.equal(gnomeToggle({ ...gnome('absent'), portal: { ...gnome('absent').portal, desktop: 'kde' } }), null);
    assert.equal(gnomeToggle({ ...gnome('absent'), portal: { ...gnome('absent').portal, shortcut: 'granted' } }), null);
    assert.equal(gnomeToggle({ session: 'wayland', accessibility: true }), null);
  });
  // [state, setup line, row text, note matches]
  const cases = [
    ['absent', 'GNOME has no shortcut for Parloo yet: add it in Settings → Shortcuts.', /add GNOME's keyboard shortcut/,
      /no shortcut portal.*"parloo hotkey toggle".*by hand.*Custom Shortcuts.*Ctrl\+Alt\+Space/],
    ['added', 'Press Ctrl+Alt+Space to start a dictation, and again to finish it.', /Press Ctrl\+Alt\+Space once/,
      /^Added: press Ctrl\+Alt\+Space.*by hand/],
    ['unsupported', 'GNOME has no shortcut for Parloo yet: add it in Settings → Shortcuts.', /add GNOME's keyboard shortcut/,
      /by hand/],
  ];
  for (const [state, line, text, note] of cases) {
    test(state, () => {
      const permissions = gnome(state);
      assert.equal(waylandSetupLine(permissions), line);
      const [row] = waylandPermissionRows(permissions);
      assert.equal(row.ok, false);
      assert.match(row.todo, text);
      assert.match(gnomeToggleNote(gnomeToggle(permissions)), note);
      assert.equal(portalKeyLabel(permissions, ''), 'Ctrl+Alt+Space');
    });
  }
  test('once a toggle arrived, the row is ready', () => {
    const permissions = { ...gnome('added'), input_monitoring: true };
    assert.equal(waylandSetupLine(permissions), null);
    assert.equal(waylandPermissionRows(permissions)[0].ok, true);
  });
  test('a binding described in words is not the status card\'s key', () => {
    const permissions = { session: 'wayland', accessibility: true, input_monitoring: true,
      portal: { shortcut: 'granted', shortcut_detail: 'Press CTRL+ALT+space', keyboard: 'granted' } };
    assert.equal(portalKeyLabel(permissions, 'F9'), 'F9');
  });
  test('accelerators as labels', () => {
    for (const [binding, label] of [['<Control><Alt>space', 'Ctrl+Alt+Space'], ['F9', 'F9'],
      ['<Control><Shift>space', 'Ctrl+Shift+Space'], ['<Control><Alt>d', 'Ctrl+Alt+D'], ['<Super>F8', 'Super+F8']]) {
      assert.equal(acceleratorLabel(binding), label);
    }
  });
});
