// The page for keyboard and assistive-technology users: overlays behave as modal dialogs, controls
// carry names and states, motion yields to the user's setting, the smallest window keeps
// everything in view, the dark wordmark stays readable and mixed labels keep one typeface.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, server, ENGINE } from './harness.mjs';

const env = useBrowser();

const SEOUL = server('a', { name: '서울 1', load_percent: 30 });
const TOKYO = server('b', { name: 'Tokyo 2', country_code: 'JP', load_percent: 10 });
const LATER = server('d', { name: 'Later', credentials: null });
const LIST = [SEOUL, TOKYO, LATER];

// The focused element, named the way the cases below write it.
function focused(p) {
  return p.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'body';
    if (el.id) return '#' + el.id;
    if (el.dataset.close) return el.dataset.close + ' back';
    if (el.classList.contains('srow')) {
      return 'row ' + (el.classList.contains('fastest') ? 'fastest' : el.querySelector('.srow-name').textContent);
    }
    if (el.dataset.themeSet) return 'theme ' + el.dataset.themeSet;
    return el.tagName.toLowerCase() + '.' + el.className;
  });
}

// Commands a key press may send on the user's behalf.
async function actions(h) {
  return (await h.calls()).filter((c) => ['connect', 'disconnect', 'open_url'].includes(c.cmd))
    .map((c) => c.cmd + (c.args && c.args.serverId ? ':' + c.args.serverId : ''));
}

const BACK = { servers: 'ov-servers back', settings: 'ov-settings back', premium: 'ov-premium back' };

// Each case: the control focused first, then [key, focus expected after it], then the commands sent.
const PATHS = [
  {
    // The rows are one radio group: one Tab stop, arrow keys between the rows (the unavailable
    // one skipped, round at the ends), and moving chooses nothing.
    name: 'server list: the rows are one Tab stop, arrows move between them, Escape returns to the card',
    start: '#card-open',
    keys: [['Enter', BACK.servers], ['Tab', '#ov-refresh'], ['Tab', 'row fastest'], ['ArrowDown', 'row 서울 1'],
      ['ArrowRight', 'row Tokyo 2'], ['ArrowDown', 'row fastest'], ['ArrowUp', 'row Tokyo 2'], ['Home', 'row fastest'],
      ['End', 'row Tokyo 2'], ['Tab', BACK.servers], ['Escape', '#card-open']],
    sent: [],
  },
  {
    name: 'server list by Space: Shift+Tab wraps backwards through the one row stop, the back button returns to the card',
    start: '#card-open',
    keys: [[' ', BACK.servers], ['Shift+Tab', 'row fastest'], ['Shift+Tab', '#ov-refresh'], ['Tab', 'row fastest'],
      ['Tab', BACK.servers], ['Enter', '#card-open']],
    sent: [],
  },
  {
    name: 'a server row reached with an arrow and chosen with Enter connects to it and puts the focus on the card',
    start: '#card-open',
    keys: [['Enter', BACK.servers], ['Tab', '#ov-refresh'], ['Tab', 'row fastest'], ['ArrowDown', 'row 서울 1'],
      ['Enter', '#card-open']],
    sent: ['connect:a'],
  },
  {
    name: 'the fastest row chosen with Space connects to the fastest server',
    start: '#card-open',
    keys: [['Enter', BACK.servers], ['Shift+Tab', 'row fastest'], [' ', '#card-open']],
    sent: ['connect:b'],
  },
  {
    // These Tabs once walked on to the hidden heart, and Enter connected behind the overlay.
    name: 'settings: six Tabs stay in the settings, Enter there sends nothing, Escape returns to the gear',
    start: '#gear',
    keys: [['Enter', BACK.settings], ['Tab', 'theme system'], ['Tab', 'theme light'], ['Tab', 'theme dark'],
      ['Tab', '#row-autostart'], ['Tab', '#row-reconnect'], ['Tab', '#row-killswitch'], ['Tab', '#row-language'], ['Enter', '#row-language'],
      ['Escape', '#gear']],
    sent: [],
  },
  {
    name: 'premium from the settings: Escape returns to the control that opened the settings',
    start: '#gear',
    keys: [['Enter', BACK.settings], ['Shift+Tab', '#row-support'], ['Shift+Tab', '#row-coupon'],
      ['Enter', BACK.premium], ['Escape', '#gear']],
    sent: [],
  },
  {
    name: 'the log row closes the settings and puts the focus on the opened log',
    start: '#gear',
    keys: [['Enter', BACK.settings], ['Shift+Tab', '#row-support'], ['Shift+Tab', '#row-coupon'],
      ['Shift+Tab', '#row-log'], ['Enter', '#log']],
    sent: [],
  },
  {
    // Past the ends the engine would hand the focus to the web view's unnamed container.
    name: 'the home screen: Tab and Shift+Tab go round its controls',
    start: '#adbar',
    keys: [['Tab', '#gear'], ['Shift+Tab', '#adbar'], ['Shift+Tab', '#logs-toggle']],
    sent: [],
  },
  {
    name: 'premium: its only control keeps the focus, Escape returns to the tier button',
    start: '#tier',
    keys: [['Enter', BACK.premium], ['Tab', BACK.premium], ['Tab', BACK.premium], ['Shift+Tab', BACK.premium],
      ['Escape', '#tier']],
    sent: [],
  },
  {
    name: 'crown button and back button by Space',
    start: '#crown-left',
    keys: [[' ', BACK.premium], [' ', '#crown-left']],
    sent: [],
  },
  {
    name: 'the house ad opens the premium screen and gets the focus back',
    start: '#adbar',
    keys: [['Enter', BACK.premium], ['Escape', '#adbar']],
    sent: [],
  },
];

test('keyboard paths through the overlays', async () => {
  for (const c of PATHS) {
    const h = await openPage(env, { responses: { list_servers: { resolve: LIST } } });
    const p = h.page;
    await p.focus(c.start);
    assert.equal(await focused(p), c.start, c.name);
    for (const [i, [key, want]] of c.keys.entries()) {
      await p.keyboard.press(key);
      await h.settled();
      assert.equal(await focused(p), want, `${c.name}: step ${i + 1} (${key})`);
      // While an overlay is open the home screen is out of reach and hidden from assistive technology.
      const shut = await p.evaluate(() => {
        const open = [...document.querySelectorAll('.overlay')].some((o) => !o.hidden);
        const app = document.querySelector('.app');
        return [open, app.inert === true, app.getAttribute('aria-hidden') === 'true'];
      });
      assert.deepEqual(shut, [shut[0], shut[0], shut[0]], `${c.name}: step ${i + 1} home screen`);
    }
    assert.deepEqual(await actions(h), c.sent, c.name);
    await h.close();
  }
});

test('opening an overlay with the mouse also moves the focus into it, and closing hands it back', async () => {
  const h = await openPage(env, { responses: { list_servers: { resolve: LIST } } });
  const p = h.page;
  for (const [opener, id, back] of [
    ['#gear', 'ov-settings', '#gear'], ['#tier', 'ov-premium', '#tier'], ['#server-card', 'ov-servers', '#card-open'],
  ]) {
    await p.click(opener);
    assert.equal(await focused(p), `${id} back`, opener);
    await p.click(`#${id} [data-close]`);
    assert.equal(await focused(p), back, opener);
  }
  await p.click('#server-card');
  await p.click('.srow.fastest');
  assert.equal(await focused(p), '#card-open');
  await h.close();
});

test('the focus follows the status slot between the card and the busy bar', async () => {
  const h = await openPage(env, { responses: { list_servers: { resolve: LIST } } });
  const p = h.page;
  await p.focus('#card-open');
  await h.state('connecting', { server: TOKYO });
  assert.equal(await focused(p), '#progress');
  await h.state('connected', { server: TOKYO });
  assert.equal(await focused(p), '#card-open');
  await h.state('disconnecting');
  assert.equal(await focused(p), '#progress');
  await h.state('idle');
  assert.equal(await focused(p), '#card-open');
  // Focus elsewhere stays where it is.
  await p.focus('#gear');
  await h.state('connecting', { server: TOKYO });
  assert.equal(await focused(p), '#gear');
  await h.close();
});

// What assistive technology is told about the home screen's controls.
function homeTree(p) {
  return p.evaluate(() => {
    const byId = (id) => document.getElementById(id);
    const heart = byId('heart');
    const open = byId('card-open');
    const spoken = (el) => {
      const parts = [];
      const walk = (n) => {
        if (n.nodeType === 3) parts.push(n.textContent);
        else if (n.nodeType === 1 && n.getAttribute('role') === 'img') parts.push(n.getAttribute('aria-label'));
        else if (n.nodeType === 1 && n.getAttribute('aria-hidden') !== 'true' && !n.hidden) n.childNodes.forEach(walk);
      };
      walk(el);
      return parts.join(' ').replace(/\s+/g, ' ').trim();
    };
    // No control holds another control: each reaches assistive technology on its own.
    const controls = [...document.querySelectorAll('button, [role="button"], [tabindex]')];
    const nested = controls.filter((c) => controls.some((o) => o !== c && o.contains(c))).map((c) => c.id || c.className);
    return {
      // Not pressable is aria-disabled: the disabled flag would drop the focus.
      heart: [heart.getAttribute('aria-label'), heart.getAttribute('aria-disabled') === 'true', heart.getAttribute('aria-busy'),
        heart.getAttribute('aria-describedby').split(' ').map(byId).filter(Boolean).map((e) => e.textContent).join(''),
        heart.disabled],
      card: [open.getAttribute('role'), open.tabIndex, spoken(open), byId('server-card').hidden],
      refresh: [byId('refresh').getAttribute('aria-label'), open.contains(byId('refresh'))],
      // A <progress> without a value: indeterminate, never read as a percentage.
      progress: [byId('progress').tagName + (byId('progress').hasAttribute('value') ? ' with value' : ''), byId('progress').hidden,
        byId('progress').getAttribute('aria-label')],
      status: byId('status-text').closest('[role]').getAttribute('role'),
      log: [byId('logs-toggle').getAttribute('aria-expanded'), byId('logs-toggle').getAttribute('aria-controls')],
      nested,
      // WebKitGTK exposes a button with aria-haspopup as a combo box; the dialogs announce themselves.
      popups: document.querySelectorAll('[aria-haspopup]').length,
      heading: [...document.querySelectorAll('.app [role="heading"], .app h1')].map((e) => [e.getAttribute('aria-level'),
        spoken(e) || e.querySelector('img[alt]:not([alt=""])').alt]),
      tier: byId('tier').getAttribute('aria-label'),
      marks: [...document.querySelectorAll('.card-chevron, #chev, .ad-badge, .ad-cta [aria-hidden], .ad-text [aria-hidden]')]
        .every((m) => m.getAttribute('aria-hidden') === 'true'),
    };
  });
}

// state, data, heart [name, disabled, busy, description], the card's spoken name (null: hidden)
const HOME = [
  ['idle', undefined, ['연결', false, 'false', '연결하려면 탭', false], '일본 Tokyo 2 자동'],
  ['connecting', { server: TOKYO }, ['연결 중…', true, 'true', '연결 중…', false], null],
  ['connected', { server: SEOUL }, ['연결 해제', false, 'false', '연결됨, 대한민국 서울 1', false], '대한민국 서울 1 자동'],
  ['disconnecting', undefined, ['연결 해제 중…', true, 'true', '연결 해제 중…', false], null],
  ['failed', { reason: 'CORE_ERROR', message: 'x', advice: '서버가 응답하지 않습니다.' },
    ['연결', false, 'false', '연결 실패 서버가 응답하지 않습니다.', false], '대한민국 서울 1 자동'],
];

test('names and states of the home screen in every connection state', async () => {
  const h = await openPage(env, { waitReady: false, responses: { get_state: { hold: true } } });
  // Before the first state the heart is a disabled connect button.
  assert.deepEqual((await homeTree(h.page)).heart.slice(0, 2), ['연결', true]);
  await h.settle('get_state', 'resolve', { state: 'idle' });
  await h.close();

  const g = await openPage(env, { responses: { list_servers: { resolve: LIST } } });
  for (const [state, data, heart, card] of HOME) {
    await g.state(state, data);
    const t = await homeTree(g.page);
    const busy = card === null;
    assert.deepEqual(t.heart, heart, state);
    assert.deepEqual(t.card.slice(0, 2), ['button', 0], state);
    assert.equal(t.card[3], busy, state);
    if (!busy) assert.equal(t.card[2], card, state);
    assert.deepEqual(t.refresh, ['새로고침', false], state);
    assert.deepEqual(t.progress.slice(0, 2), ['PROGRESS', !busy], state);
    if (busy) assert.equal(t.progress[2], heart[3], state);
    assert.equal(t.status, 'status', state);
    assert.deepEqual(t.nested, [], state);
    assert.equal(t.popups, 0, state);
    assert.deepEqual(t.heading, [['1', 'TovuVPN']], state);
    assert.equal(t.tier, 'FREE 요금제, 프리미엄', state);
    assert.equal(t.marks, true, state);
  }
  assert.deepEqual((await homeTree(g.page)).log, ['false', 'log']);
  await g.page.click('#logs-toggle');
  assert.deepEqual((await homeTree(g.page)).log, ['true', 'log']);
  await g.close();
});

// What assistive technology is told inside the overlays.
function overlayTree(p) {
  return p.evaluate(() => {
    const all = (sel) => [...document.querySelectorAll(sel)];
    return {
      dialogs: all('.overlay').map((o) => [o.id, o.getAttribute('role'), o.getAttribute('aria-modal'),
        document.getElementById(o.getAttribute('aria-labelledby')).textContent]),
      themes: all('[data-theme-set]').map((r) => [r.dataset.themeSet, r.getAttribute('role'), r.getAttribute('aria-checked')]),
      themeGroup: document.querySelector('[data-theme-set]').parentElement.getAttribute('role'),
      rows: all('#server-list .srow').map((r) => [
        r.classList.contains('fastest') ? 'fastest' : r.querySelector('.srow-name').textContent,
        r.getAttribute('role'), r.getAttribute('aria-checked'), r.disabled]),
      rowGroup: document.getElementById('server-list').getAttribute('role'),
      marks: all('.star, .set-check, .srow-icon, #row-coupon .set-trail, .p-check').every((m) => m.getAttribute('aria-hidden') === 'true'),
      soon: all('[data-soon]').map((r) => r.disabled),
      reveals: ['row-language', 'row-privacy', 'row-support'].map((id) => {
        const row = document.getElementById(id);
        return [row.getAttribute('aria-expanded'), document.getElementById(row.getAttribute('aria-controls')).hidden];
      }),
      diag: [document.getElementById('diag-reveal').getAttribute('role'),
        document.getElementById('diag-reveal').getAttribute('aria-live')],
    };
  });
}

test('names and states inside the overlays: dialogs, choices, unavailable rows, reveals, announcements', async () => {
  const h = await openPage(env, { storage: { tovu_theme: 'light' }, responses: { list_servers: { resolve: LIST } } });
  const p = h.page;
  let t = await overlayTree(p);
  assert.deepEqual(t.dialogs, [
    ['ov-servers', 'dialog', 'true', '서버 선택'],
    ['ov-settings', 'dialog', 'true', '설정'],
    ['ov-premium', 'dialog', 'true', '프리미엄'],
  ]);
  assert.equal(t.themeGroup, 'radiogroup');
  assert.deepEqual(t.themes, [['system', 'radio', 'false'], ['light', 'radio', 'true'], ['dark', 'radio', 'false']]);
  assert.equal(t.rowGroup, 'radiogroup');
  assert.deepEqual(t.rows, [
    ['fastest', 'radio', 'true', false],
    ['서울 1', 'radio', 'false', false],
    ['Tokyo 2', 'radio', 'false', false],
    ['Later', 'radio', 'false', true],
  ]);
  assert.equal(t.marks, true);
  assert.deepEqual(t.soon, [true, true, true]);
  assert.deepEqual(t.reveals, [['false', true], ['false', true], ['false', true]]);
  assert.deepEqual(t.diag, ['status', 'polite']);

  await p.click('#server-card');
  await p.click('.srow:nth-child(3)');
  await p.click('#gear');
  await p.click('[data-theme-set="dark"]');
  await p.click('#row-privacy');
  await p.click('#row-support');
  await p.click('#row-support');
  t = await overlayTree(p);
  assert.deepEqual(t.rows.map((r) => r[2]), ['false', 'true', 'false', 'false']);
  assert.deepEqual(t.themes.map((r) => r[2]), ['false', 'false', 'true']);
  assert.deepEqual(t.reveals, [['false', true], ['true', false], ['false', true]]);
  assert.equal(t.marks, true);
  await h.close();
});

test('the smallest window with the log open keeps the heart, the status, the log and the ad bar in view', async () => {
  // 380 × 560: what an 800 × 600 screen leaves a window below its title bar.
  for (const [w, hgt] of [[380, 560], [380, 640], [420, 760]]) {
    const h = await openPage(env, { viewport: { width: w, height: hgt }, responses: { list_servers: { resolve: LIST } } });
    await h.page.click('#logs-toggle');
    for (const state of ['idle', 'connecting']) {
      await h.state(state, state === 'idle' ? undefined : { server: TOKYO });
      const m = await h.page.evaluate(() => {
        const box = (sel) => {
          const r = document.querySelector(sel).getBoundingClientRect();
          return { top: r.top, bottom: r.bottom, height: r.height };
        };
        return {
          vh: innerHeight,
          top: box('.topbar'), character: box('#character'), slot: box('.status-slot'), heart: box('.heart-group'),
          toggle: box('#logs-toggle'), log: box('#log'), ad: box('#adbar'),
          scroll: [document.scrollingElement.scrollTop, document.querySelector('.app').scrollTop],
        };
      });
      const at = `${w}x${hgt} ${state}`;
      // Top to bottom, nothing overlapping and nothing past the window's bottom edge.
      const order = [m.top, m.character, m.slot, m.heart, m.toggle, m.log, m.ad];
      for (let i = 1; i < order.length; i++) assert.ok(order[i].top >= order[i - 1].bottom - 0.5, `${at}: block ${i}`);
      assert.ok(m.top.top >= 0, at);
      assert.equal(Math.round(m.ad.bottom), m.vh, at);
      assert.equal(m.log.height, 110, at);
      assert.deepEqual(m.scroll, [0, 0], at);
      if (w === 420) assert.equal(m.character.height, 300, at);
      else assert.ok(m.character.height >= 120, at);
    }
    await h.screenshot(`small-${w}x${hgt}-log`);
    await h.close();
  }
});

test('reduced motion: no animation runs, the states stay visible', async () => {
  const running = (p) => p.evaluate(() => document.getAnimations().filter((a) => a.playState === 'running').length);
  // Without the setting the busy state moves, so the count below can tell the difference.
  const moving = await openPage(env, { responses: { list_servers: { resolve: LIST } } });
  await moving.state('connecting', { server: TOKYO });
  assert.ok(await running(moving.page) > 0);
  await moving.close();

  const h = await openPage(env, { reducedMotion: 'reduce', responses: { list_servers: { resolve: LIST } } });
  const p = h.page;
  assert.equal(await p.evaluate(() => matchMedia('(prefers-reduced-motion: reduce)').matches), true);
  for (const state of ['connecting', 'connected', 'disconnecting', 'failed', 'idle']) {
    await h.state(state, state === 'connected' ? { server: TOKYO } : undefined);
    assert.equal(await running(p), 0, state);
    const look = await p.evaluate(() => {
      const track = document.getElementById('progress');
      const size = getComputedStyle(track).backgroundSize.split(',')[0].trim();
      return {
        hill: getComputedStyle(document.getElementById('hill-path')).fill,
        heart: getComputedStyle(document.querySelector('.heart-icon')).fill,
        filter: getComputedStyle(document.getElementById('char-img')).filter,
        // The bar is drawn, a part of its track wide, and stands still.
        barInside: track.getBoundingClientRect().width > 0 && size === '40% 100%',
        progress: !document.getElementById('progress').hidden,
      };
    });
    const busy = state === 'connecting' || state === 'disconnecting';
    assert.equal(look.progress, busy, state);
    if (busy) {
      assert.equal(look.barInside, true, state);
      assert.equal(look.hill, 'rgb(240, 144, 43)', state);
      assert.equal(look.heart, 'rgb(255, 59, 48)', state);
      assert.equal(look.filter, 'saturate(0.3)', state);
    }
  }
  await p.click('#gear');
  assert.equal(await running(p), 0, 'overlay');
  assert.equal(await p.evaluate(() => document.getElementById('ov-settings').getBoundingClientRect().left), 0);
  await h.close();
});

// WCAG relative luminance and contrast ratio.
function luminance([r, g, b]) {
  const lin = (c) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}
function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

test('the wordmark reads against the page in both themes', async () => {
  for (const scheme of ['light', 'dark']) {
    const h = await openPage(env, { colorScheme: scheme });
    // The wordmark as the engine drew it on the page.
    const box = await h.page.evaluate(async () => {
      const img = document.querySelector('.brand-word');
      await img.decode();
      // Past the theme's colour fade.
      await new Promise((r) => setTimeout(r, 400));
      const r = img.getBoundingClientRect();
      const bg = getComputedStyle(document.body).backgroundColor.match(/\d+/g).slice(0, 3).map(Number);
      return { x: r.left, y: r.top, w: r.width, h: r.height, scale: devicePixelRatio, bg };
    });
    const shot = await h.pixels();
    const px = [];
    const k = box.scale;
    for (let y = Math.ceil(box.y * k); y < Math.floor((box.y + box.h) * k); y++) {
      for (let x = Math.ceil(box.x * k); x < Math.floor((box.x + box.w) * k); x++) {
        const i = (y * shot.width + x) * 4;
        px.push([shot.data[i], shot.data[i + 1], shot.data[i + 2]]);
      }
    }
    const m = { bg: box.bg, px };
    const dist = (p) => Math.abs(p[0] - m.bg[0]) + Math.abs(p[1] - m.bg[1]) + Math.abs(p[2] - m.bg[2]);
    // The typical letter colour: the median of the pixels that differ clearly from the page.
    const ink = m.px.filter((p) => dist(p) > 60).sort((a, b) => dist(a) - dist(b));
    assert.ok(ink.length > 200, `${scheme}: letters found`);
    const letter = ink[Math.floor(ink.length / 2)];
    const ratio = contrast(letter, m.bg);
    assert.ok(ratio >= 4.5, `${scheme}: contrast ${ratio.toFixed(2)} of ${letter} on ${m.bg}`);
    await h.close();
  }
});

test('labels mixing Hangul, Latin letters and digits keep one typeface', async () => {
  const h = await openPage(env, { responses: { list_servers: { resolve: LIST } } });
  const w = await h.page.evaluate(() => {
    const probe = (family, weight, size) => {
      const s = document.createElement('span');
      s.textContent = '도쿄 1 Tokyo 2 서울';
      s.style.cssText = `position:absolute;white-space:nowrap;font-family:${family};font-weight:${weight};font-size:${size}`;
      document.body.appendChild(s);
      const width = s.getBoundingClientRect().width;
      s.remove();
      return width;
    };
    const name = getComputedStyle(document.getElementById('srv-name'));
    return {
      page: probe(name.fontFamily, name.fontWeight, name.fontSize),
      korean: probe('"Noto Sans CJK KR"', name.fontWeight, name.fontSize),
      latin: probe('"DejaVu Sans"', name.fontWeight, name.fontSize),
    };
  });
  // The Latin family sets the same text differently, so equal widths mean one family throughout.
  assert.notEqual(Math.round(w.latin), Math.round(w.korean));
  assert.equal(Math.round(w.page * 10), Math.round(w.korean * 10));
  await h.close();
});

// A focus ring on the hill stands out from it by 3:1 in every state's colour: the ring is white
// around a dark band, and one of the two always does.
// Chromium only: WebKitWebDriver's key presses do not make :focus-visible match, so WebKitGTK
// draws no keyboard ring to measure there.
test('focus rings on the hill reach 3:1 against every hill colour', { skip: ENGINE === 'webkit' }, async () => {
  const h = await openPage(env, { responses: { list_servers: { resolve: LIST } } });
  const rgb = (text) => (text.match(/rgba?\(([^)]+)\)/) || [null, '0,0,0'])[1].split(',').slice(0, 3).map((v) => Number(v));
  const hex = (text) => [1, 3, 5].map((i) => parseInt(text.trim().slice(i, i + 2), 16));
  for (const [state, sel] of [['idle', '#logs-toggle'], ['failed', '#logs-toggle'], ['connected', '#logs-toggle'],
    ['connecting', '#logs-toggle'], ['idle', '#heart'], ['failed', '#heart'], ['connecting', '#heart'],
    ['connecting', '#progress']]) {
    // Keyboard focus, as the ring is drawn for it: Tab there (the busy bar takes it from the card).
    await h.state('idle');
    const target = sel === '#progress' ? '#card-open' : sel;
    for (let i = 0; i < 20 && !(await h.page.evaluate((t) => document.activeElement === document.querySelector(t), target)); i++) {
      await h.page.keyboard.press('Tab');
    }
    await h.state(state, state === 'connected' || state === 'connecting' ? { server: TOKYO } : undefined);
    const ring = await h.page.evaluate((s) => {
      const cs = getComputedStyle(document.querySelector(s));
      return { outline: cs.outlineColor, style: cs.outlineStyle, shadow: cs.boxShadow,
        hill: document.documentElement.style.getPropertyValue('--hill') };
    }, sel);
    const what = `${sel} in ${state}: ${JSON.stringify(ring)}`;
    assert.equal(await h.page.evaluate((t) => document.activeElement === document.querySelector(t), sel), true, what);
    assert.equal(ring.style, 'solid', what);
    const outer = rgb(ring.outline);
    const inner = rgb(ring.shadow);
    const hill = hex(ring.hill);
    assert.ok(Math.max(contrast(outer, hill), contrast(inner, hill)) >= 3, what);
    assert.ok(contrast(outer, inner) >= 3, what);
  }
  await h.close();
});

// The settings' switches look and read as switches, unlike the "준비 중" rows beside them.
test('the settings switches: role switch, their state read out, a track that moves with it', async () => {
  const h = await openPage(env, { responses: { get_auto_reconnect: { resolve: true }, get_autostart: { resolve: false } } });
  await h.page.click('#gear');
  await h.page.waitForFunction(() => document.getElementById('row-reconnect').getAttribute('aria-checked') === 'true');
  await new Promise((r) => setTimeout(r, 400));
  const look = () => h.page.evaluate(() => {
    const of = (id) => {
      const row = document.getElementById(id);
      const trail = row.querySelector('.set-trail');
      const knob = getComputedStyle(trail, '::after');
      return [row.getAttribute('role'), row.getAttribute('aria-checked'), getComputedStyle(trail).backgroundColor, knob.left];
    };
    const soon = document.querySelector('.set-row[data-soon] .set-trail');
    return { on: of('row-reconnect'), off: of('row-autostart'), soon: soon ? getComputedStyle(soon).backgroundColor : null };
  });
  const before = await look();
  assert.deepEqual(before.on.slice(0, 2), ['switch', 'true']);
  assert.deepEqual(before.off.slice(0, 2), ['switch', 'false']);
  assert.notEqual(before.on[2], before.off[2], 'on and off tracks differ');
  assert.notEqual(before.on[3], before.off[3], 'the knob moves');
  if (before.soon !== null) assert.notEqual(before.soon, before.off[2], 'a placeholder is no switch');
  await h.page.click('#row-reconnect');
  await h.page.waitForFunction(() => document.getElementById('row-reconnect').getAttribute('aria-checked') === 'false');
  // Past the track's short slide.
  await new Promise((r) => setTimeout(r, 400));
  const after = await look();
  assert.deepEqual(after.on.slice(1), after.off.slice(1), 'switched off, it looks as the other off switch');
  await h.close();
});
