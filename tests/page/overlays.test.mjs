import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, server } from './harness.mjs';

const env = useBrowser();
const OVS = ['ov-servers', 'ov-settings', 'ov-premium'];

async function openOnes(h) {
  const shown = [];
  for (const id of OVS) {
    const [hidden, aria] = await h.page.evaluate((i) => {
      const el = document.getElementById(i);
      return [el.hidden, el.getAttribute('aria-hidden')];
    }, id);
    assert.equal(aria, hidden ? 'true' : 'false', id);
    if (!hidden) shown.push(id);
  }
  return shown;
}

test('overlays open from their buttons, one at a time, and close by back button or Escape', async () => {
  const h = await openPage(env, { responses: { list_servers: { resolve: [server('a')] } } });
  const p = h.page;
  const openers = [
    ['#gear', 'ov-settings'], ['#crown-left', 'ov-premium'], ['#tier', 'ov-premium'], ['#server-card', 'ov-servers'],
  ];
  for (const [button, id] of openers) {
    await p.click(button);
    assert.deepEqual(await openOnes(h), [id], button);
    await p.click(`#${id} [data-close]`);
    assert.deepEqual(await openOnes(h), [], button);
  }
  // Opening one from another replaces it; Escape closes whatever is open.
  await p.click('#gear');
  await p.click('#row-coupon');
  assert.deepEqual(await openOnes(h), ['ov-premium']);
  await p.keyboard.press('Escape');
  assert.deepEqual(await openOnes(h), []);

  // Keyboard on the card: Enter and Space open the list, but not from its refresh button.
  await p.focus('#card-open');
  await p.keyboard.press('Enter');
  assert.deepEqual(await openOnes(h), ['ov-servers']);
  await p.keyboard.press('Escape');
  await p.focus('#card-open');
  await p.keyboard.press(' ');
  assert.deepEqual(await openOnes(h), ['ov-servers']);
  await p.keyboard.press('Escape');
  const loads = (await h.calls('list_servers')).length;
  await p.focus('#refresh');
  await p.keyboard.press('Enter');
  await h.waitForCall('list_servers', loads + 1);
  assert.deepEqual(await openOnes(h), []);

  // A closed overlay stays laid out but slides out of the way and takes no pointer (once its
  // fade-out transition, which may run late on a loaded machine, has ended).
  await p.waitForFunction(() => getComputedStyle(document.getElementById('ov-settings')).opacity === '0',
    null, { timeout: 10000 }).catch(() => {});
  const closed = await p.evaluate(() => {
    const s = getComputedStyle(document.getElementById('ov-settings'));
    return [s.display, s.opacity, s.pointerEvents];
  });
  assert.deepEqual(closed, ['flex', '0', 'none']);
  await h.close();
});

test('themes: stored mode, system preference and its change, unknown values', async () => {
  const cases = [
    // stored, system scheme, data-theme, active row
    [null, 'light', 'light', 'system'],
    [null, 'dark', 'dark', 'system'],
    ['light', 'dark', 'light', 'light'],
    ['dark', 'light', 'dark', 'dark'],
    ['sepia', 'dark', 'sepia', null],
  ];
  for (const [stored, scheme, theme, active] of cases) {
    const h = await openPage(env, { colorScheme: scheme, storage: stored === null ? {} : { tovu_theme: stored } });
    const got = await h.page.evaluate(() => ({
      theme: document.documentElement.getAttribute('data-theme'),
      active: [...document.querySelectorAll('.set-row.active')].map((r) => r.getAttribute('data-theme-set')),
      bg: getComputedStyle(document.documentElement).getPropertyValue('--cream').trim(),
    }));
    assert.equal(got.theme, theme, `${stored}/${scheme}`);
    assert.deepEqual(got.active, active ? [active] : [], `${stored}/${scheme}`);
    if (theme === 'sepia') assert.equal(got.bg, '#faf3eb');
    await h.close();
  }

  const h = await openPage(env, { colorScheme: 'light' });
  const theme = () => h.page.getAttribute('html', 'data-theme');
  await h.page.emulateMedia({ colorScheme: 'dark' });
  await h.page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark', null, { polling: 50 });
  await h.page.click('#gear');
  await h.page.click('[data-theme-set="light"]');
  assert.equal(await theme(), 'light');
  assert.equal(await h.storage('tovu_theme'), 'light');
  // With a fixed mode the platform's change is ignored.
  await h.page.emulateMedia({ colorScheme: 'light' });
  await h.page.emulateMedia({ colorScheme: 'dark' });
  await h.settled();
  assert.equal(await theme(), 'light');
  await h.page.click('[data-theme-set="system"]');
  assert.equal(await theme(), 'dark');
  assert.equal(await h.storage('tovu_theme'), 'system');
  await h.page.click('[data-theme-set="dark"]');
  assert.equal(await h.page.getAttribute('[data-theme-set="dark"]', 'class'), 'set-row active');
  assert.equal(await h.page.locator('.set-row.active').count(), 1);
  await h.close();
});

test('settings rows: reveals, log row, inert rows', async () => {
  const h = await openPage(env);
  const p = h.page;
  await p.click('#gear');
  for (const [row, reveal, text] of [
    ['#row-language', '#language-reveal', '현재 한국어 · 다국어(English/中文/日本語)는 준비 중입니다.'],
    ['#row-privacy', '#privacy-reveal', 'https://www.tovu.example/privacy'],
    ['#row-support', '#support-reveal', 'support@tovu.example'],
  ]) {
    assert.equal(await h.hidden(reveal), true);
    await p.click(row);
    assert.equal(await h.hidden(reveal), false);
    assert.equal(await h.text(reveal), text);
  }
  // Reveals keep their state across closing and reopening; a second click hides.
  await p.keyboard.press('Escape');
  await p.click('#gear');
  assert.equal(await h.hidden('#privacy-reveal'), false);
  await p.click('#row-privacy');
  assert.equal(await h.hidden('#privacy-reveal'), true);
  // Nothing is opened for the user.
  assert.equal((await h.calls('open_url')).length, 0);
  const soon = await p.evaluate(() => [...document.querySelectorAll('[data-soon]')].map((r) => r.textContent));
  assert.deepEqual(soon, ['계정준비 중', '구독 관리준비 중', '이용약관준비 중']);

  await p.click('#row-log');
  assert.deepEqual(await openOnes(h), []);
  assert.equal(await p.getAttribute('#log', 'class'), 'log');
  assert.equal(await p.getAttribute('#chev', 'class'), 'chev open');
  await h.close();
});

// The switches the backend keeps behave alike: start at login, reconnecting after a drop, the kill
// switch.
const SWITCH_ROWS = [
  { row: 'row-autostart', trail: 'autostart-trail', get: 'get_autostart', set: 'set_autostart',
    failed: /자동 시작 설정 실패: cannot write: Permission denied/ },
  { row: 'row-reconnect', trail: 'reconnect-trail', get: 'get_auto_reconnect', set: 'set_auto_reconnect',
    failed: /자동 재연결 설정 실패: cannot write: Permission denied/ },
  { row: 'row-killswitch', trail: 'killswitch-trail', get: 'get_kill_switch', set: 'set_kill_switch',
    failed: /킬 스위치 설정 실패: cannot write: Permission denied/ },
];

for (const sw of SWITCH_ROWS) {
  test(`${sw.row}: read when the settings open, switched through the host, failures told`, async () => {
    const h = await openPage(env);
    const p = h.page;
    const row = async () => [await p.getAttribute('#' + sw.row, 'aria-checked'), await h.text('#' + sw.trail),
      await p.evaluate((id) => document.getElementById(id).disabled, sw.row)];
    assert.equal((await h.calls(sw.get)).length, 0, 'nothing asked before the settings open');
    await h.respond(sw.get, { resolve: true });
    await p.click('#gear');
    await h.waitForCall(sw.get);
    await h.settled();
    assert.deepEqual(await row(), ['true', '켬', false]);

    await p.click('#' + sw.row);
    await h.settled();
    assert.deepEqual((await h.calls(sw.set)).map((c) => c.args), [{ enabled: false }]);
    assert.deepEqual(await row(), ['false', '끔', false]);

    // A refused write leaves the row as it was and says why in the log.
    await h.respond(sw.set, { reject: 'cannot write: Permission denied' });
    await p.click('#' + sw.row);
    await h.settled();
    assert.deepEqual((await h.calls(sw.set)).map((c) => c.args), [{ enabled: false }, { enabled: true }]);
    assert.deepEqual(await row(), ['false', '끔', false]);
    assert.match(await h.logText(), sw.failed);

    // A host without the setting: the row cannot be used.
    await p.keyboard.press('Escape');
    await h.respond(sw.get, { reject: `Command ${sw.get} not found` });
    await p.click('#gear');
    await h.waitForCall(sw.get, 2);
    await h.settled();
    assert.deepEqual(await row(), ['false', '사용 불가', true]);
    await h.close();
  });
}

test('diagnostics texts', async () => {
  const h = await openPage(env);
  const p = h.page;
  await p.click('#gear');
  const cases = [
    [{ hold: true }, null, null],
    [{ resolve: { ip: '198.51.100.4', via_vpn: true } }, 'set-reveal diag-ok', '✓ VPN 통과 중 (서버 IP) · 현재 IP: 198.51.100.4'],
    [{ resolve: { ip: '203.0.113.9', via_vpn: false } }, 'set-reveal diag-warn', '⚠ VPN 미적용 (직접 연결) · 현재 IP: 203.0.113.9'],
    [{ reject: 'TIMEOUT' }, 'set-reveal diag-err', '네트워크 응답 없음'],
    [{ reject: 'NETWORK' }, 'set-reveal diag-err', '인터넷 연결 없음'],
    [{ reject: 'timeout' }, 'set-reveal diag-err', '인터넷 연결 없음'],
    [{ resolve: { ip: '<b>1.2.3.4</b>', via_vpn: 'yes' } }, 'set-reveal diag-warn', '⚠ VPN 미적용 (직접 연결) · 현재 IP: <b>1.2.3.4</b>'],
  ];
  for (const [response, cls, text] of cases) {
    await h.respond('connection_test', response);
    await p.click('#row-diag');
    await h.settled();
    if (cls === null) {
      assert.equal(await h.text('#diag-reveal'), '연결 확인 중…');
      assert.equal(await p.getAttribute('#diag-reveal', 'class'), 'set-reveal');
      // A result that arrives after a newer test started is dropped.
      continue;
    }
    assert.equal(await p.getAttribute('#diag-reveal', 'class'), cls);
    assert.equal(await h.text('#diag-reveal'), text);
    assert.equal(await h.hidden('#diag-reveal'), false);
  }
  await h.settle('connection_test', 'resolve', { ip: '192.0.2.1', via_vpn: true });
  await h.settled();
  assert.equal(await h.text('#diag-reveal'), '⚠ VPN 미적용 (직접 연결) · 현재 IP: <b>1.2.3.4</b>');
  assert.equal(await p.locator('#diag-reveal b').count(), 0);
  await h.close();
});

const PIXEL = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==';

test('ad bar: rotation every 90 s, banner or house ad, and its click', async () => {
  const h = await openPage(env, {
    clock: Date.UTC(2025, 0, 6, 9, 0, 0),
    responses: { get_ad: { resolve: { image: PIXEL, link: 'https://ads.tovu.example/x' } } },
  });
  const p = h.page;
  const bar = () => p.evaluate(() => ({
    img: !document.getElementById('ad-img').hidden,
    src: document.getElementById('ad-img').getAttribute('src'),
    house: !document.getElementById('ad-house').hidden,
  }));
  await h.settled();
  assert.deepEqual(await bar(), { img: true, src: PIXEL, house: false });
  assert.equal(await p.getAttribute('#adbar', 'title'), '광고');
  assert.equal(await h.text('#ad-house .ad-text'), '✨ 프리미엄 — 광고 제거 · 모든 서버 · 무제한 속도');
  assert.equal(await h.text('#ad-house .ad-cta'), '업그레이드 ›');
  assert.equal(await h.text('.ad-badge'), 'AD');

  await p.click('#adbar');
  assert.deepEqual((await h.calls('open_url')).map((c) => c.args), [{ url: 'https://ads.tovu.example/x' }]);
  // A click on the bar is no connect attempt.
  assert.equal(await h.storage('tovu_ad_count'), null);
  await h.respond('open_url', { reject: 'INVALID_URL' });
  await p.focus('#adbar');
  await p.keyboard.press('Enter');
  await h.settled();
  assert.equal((await h.logLines()).at(-1), '광고 열기 실패: INVALID_URL');

  // Rotation: one call per 90 s, whatever the answer.
  const rotations = [
    [{ resolve: { image: '', link: 'https://ads.tovu.example/y' } }, false],
    [{ reject: 'x' }, false],
    [{ resolve: null }, false],
    [{ resolve: { image: PIXEL } }, true],
  ];
  for (const [i, [response, image]] of rotations.entries()) {
    await h.respond('get_ad', response);
    await p.clock.runFor(89000);
    assert.equal((await h.calls('get_ad')).length, 1 + i);
    await p.clock.runFor(1000);
    assert.equal((await h.calls('get_ad')).length, 2 + i);
    await h.settled();
    const b = await bar();
    assert.equal(b.img, image, `rotation ${i + 1}`);
    assert.equal(b.house, !image, `rotation ${i + 1}`);
  }
  // A banner without a link opens the premium screen.
  await p.click('#adbar');
  assert.equal(await h.hidden('#ov-premium'), false);
  assert.equal((await h.calls('open_url')).length, 2);
  await p.keyboard.press('Escape');

  // House ad: the premium screen, by click or by Space.
  await h.respond('get_ad', { resolve: { image: '', link: 'https://ads.tovu.example/z' } });
  await p.clock.runFor(90000);
  await h.settled();
  await p.focus('#adbar');
  await p.keyboard.press(' ');
  assert.equal(await h.hidden('#ov-premium'), false);
  assert.equal((await h.calls('open_url')).length, 2);
  await h.close();
});

test('premium screen content', async () => {
  const h = await openPage(env);
  await h.page.click('#tier');
  const c = await h.page.evaluate(() => ({
    title: document.querySelector('#ov-premium .ov-title').textContent,
    heading: document.querySelector('.prem-title').textContent,
    rows: [...document.querySelectorAll('.prem-table tr')].map((r) => [...r.cells].map((c) => c.textContent)),
    // The check marks are drawn, not text (they stay out of what screen readers read of the cells).
    marks: [...document.querySelectorAll('.p-check')].map((m) => getComputedStyle(m, '::before').content),
    price: document.querySelector('.prem-price').textContent,
    sub: document.querySelector('.prem-subscribe').textContent,
    subDisabled: document.querySelector('.prem-subscribe').disabled,
    note: document.querySelector('.prem-note').textContent,
    tier: document.getElementById('tier').textContent.trim(),
  }));
  assert.equal(c.title, '프리미엄');
  assert.equal(c.heading, '프리미엄');
  assert.deepEqual(c.rows, [
    ['', '무료', '프리미엄'],
    ['서버', '일부', '전체'],
    ['트래픽', '제한', '무제한'],
    ['광고', '있음', '없음'],
    ['속도', '표준', '최고속'],
    ['동시 접속', '1대', '5대'],
  ]);
  assert.equal(c.marks.length, 5);
  for (const m of c.marks) assert.match(m, /^"✓"/);
  assert.equal(c.price, '가격 준비 중');
  assert.equal(c.sub, '프리미엄 구독 (준비 중)');
  assert.equal(c.subDisabled, true);
  assert.equal(c.note, '프리미엄 플랜은 준비 중입니다. 지금은 무료로 모든 핵심 기능을 사용할 수 있어요.');
  assert.equal(c.tier, 'FREE');
  await h.close();
});
