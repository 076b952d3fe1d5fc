import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, server } from './harness.mjs';

const env = useBrowser();

test('start-up registers the four listeners one after another, then calls the commands in order', async () => {
  const h = await openPage(env, { responses: { list_servers: { resolve: [server('a')] } } });
  const order = await h.order();
  const listens = order.filter((x) => !x.startsWith('invoke:'));
  assert.deepEqual(listens, [
    'listen:vpn://state', 'registered:vpn://state',
    'listen:vpn://log', 'registered:vpn://log',
    'listen:tray://connect', 'registered:tray://connect',
    'listen:tray://disconnect', 'registered:tray://disconnect',
  ]);
  // No command goes out before the last listener is in place.
  assert.ok(order.indexOf('registered:tray://disconnect') < order.findIndex((x) => x.startsWith('invoke:')));
  const names = (await h.commandNames()).filter((n) => n !== 'set_tray_connected');
  assert.deepEqual(names, ['register_guest', 'get_state', 'get_ad_config', 'list_servers', 'get_ad']);
  // The tray hears about the first render, after get_state.
  const all = await h.commandNames();
  assert.ok(all.indexOf('set_tray_connected') > all.indexOf('get_state'));
  assert.deepEqual((await h.calls('set_tray_connected'))[0].args, { connected: false });
  assert.deepEqual(await h.logLines(), ['게스트 등록 완료', '서버 1개 로드']);
  assert.deepEqual(await h.pageErrors(), []);
  await h.close();
});

test('initial document: language, title, texts and hidden parts', async () => {
  const h = await openPage(env, { waitReady: false, responses: { get_state: { hold: true } } });
  const p = h.page;
  assert.equal(await p.evaluate(() => document.documentElement.lang), 'ko');
  assert.equal(await p.title(), 'TovuVPN');
  assert.equal(await h.text('#status-text'), '준비 중…');
  assert.equal(await p.getAttribute('#heart', 'aria-disabled'), 'true');
  assert.equal(await p.getAttribute('#heart', 'aria-label'), '연결');
  assert.equal(await p.getAttribute('#char-img', 'class'), 'char idle');
  assert.equal(await p.getAttribute('#char-img', 'alt'), 'Tovu');
  assert.equal(await h.text('#srv-name'), '서버 선택');
  assert.equal(await h.text('#flag'), '🌐');
  assert.equal(await h.hidden('#auto-badge'), true);
  assert.equal(await h.hidden('#progress'), true);
  assert.equal(await p.getAttribute('#log', 'class'), 'log hidden');
  assert.equal(await h.text('#chev'), '▸');
  assert.equal(await p.getAttribute('#gear', 'title'), '설정');
  assert.equal(await p.getAttribute('#crown-left', 'title'), '프리미엄');
  assert.equal(await p.getAttribute('#tier', 'title'), '프리미엄');
  assert.equal((await h.text('#tier')).trim(), 'FREE');
  assert.equal(await p.getAttribute('.brand-word', 'alt'), 'TovuVPN');
  assert.equal(await p.getAttribute('.brand-face', 'alt'), '');
  for (const id of ['ov-servers', 'ov-settings', 'ov-premium']) {
    assert.equal(await h.hidden('#' + id), true);
    assert.equal(await p.getAttribute('#' + id, 'aria-hidden'), 'true');
  }
  assert.equal(await p.getAttribute('#app-version', 'class'), 'set-trail');
  assert.equal(await h.text('#app-version'), '0.1.0');
  // Images load under the content policy; none is broken.
  const broken = await p.evaluate(() => [...document.images]
    .filter((i) => !i.hidden && i.getAttribute('src') && !(i.complete && i.naturalWidth > 0)).map((i) => i.src));
  assert.deepEqual(broken, []);
  await h.settle('get_state', 'resolve', { state: 'idle' });
  await h.waitForCall('get_ad');
  await h.close();
});

test('start-up failures: guest registration, state and ad settings', async () => {
  const h = await openPage(env, {
    responses: {
      register_guest: { reject: 'RATE_LIMITED' },
      get_state: { reject: 'boom' },
      get_ad_config: { reject: 'nope' },
      list_servers: { reject: 'NETWORK' },
      get_ad: { reject: 'x' },
    },
  });
  await h.settled();
  const lines = await h.logLines();
  assert.ok(lines.includes('게스트 등록 보류: RATE_LIMITED'), lines.join('|'));
  assert.ok(lines.includes('서버 목록 실패: NETWORK'), lines.join('|'));
  assert.equal(await h.page.getAttribute('#char-img', 'class'), 'char idle');
  assert.equal(await h.text('#status-text'), '연결하려면 탭');
  assert.equal(await h.page.locator('#refresh').isDisabled(), false);
  assert.equal(await h.page.locator('#ov-refresh').isDisabled(), false);
  assert.equal(await h.hidden('#ad-house'), false);
  assert.deepEqual(await h.pageErrors(), []);
  await h.close();
});

test('a backend already in "failed" logs its failure at start', async () => {
  const h = await openPage(env, {
    responses: { get_state: { resolve: { state: 'failed', data: { reason: 'CORE_ERROR', message: null } } } },
  });
  assert.ok((await h.logLines()).includes('연결 실패 [CORE_ERROR]'));
  assert.equal(await h.text('#status-text'), '연결 실패');
  await h.close();
});

test('log lines carry a time stamp and keep every line in order', async () => {
  const h = await openPage(env);
  const n = 3000;
  await h.page.evaluate((count) => {
    for (let i = 0; i < count; i++) window.__bridge.emit('vpn://log', 'line ' + i);
  }, n);
  await h.emit('vpn://log', '<b>not bold</b>');
  await h.emit('vpn://log', 42);
  const text = await h.logText();
  const lines = text.split('\n').filter(Boolean);
  assert.match(lines[0], /^\[[^\]]*\d{1,2}:\d{2}:\d{2}[^\]]*\] /);
  const own = lines.map((l) => l.replace(/^\[[^\]]*\] /, ''));
  const start = own.indexOf('line 0');
  assert.deepEqual(own.slice(start, start + n), Array.from({ length: n }, (_, i) => 'line ' + i));
  assert.equal(own.at(-2), '<b>not bold</b>');
  assert.equal(own.at(-1), '42');
  assert.equal(await h.page.locator('#log b').count(), 0);
  assert.ok(text.endsWith('\n'));
  await h.close();
});

test('log header toggles the log and the chevron; the open log scrolls to its end', async () => {
  const h = await openPage(env);
  await h.page.click('#logs-toggle');
  assert.equal(await h.page.getAttribute('#log', 'class'), 'log');
  assert.equal(await h.page.getAttribute('#chev', 'class'), 'chev open');
  for (let i = 0; i < 40; i++) await h.emit('vpn://log', 'scroll ' + i);
  await h.page.waitForFunction(() => {
    const l = document.getElementById('log');
    return l.scrollHeight > l.clientHeight && Math.abs(l.scrollTop + l.clientHeight - l.scrollHeight) < 2;
  }, null, { polling: 50, timeout: 5000 });
  await h.page.click('#logs-toggle');
  assert.equal(await h.page.getAttribute('#log', 'class'), 'log hidden');
  assert.equal(await h.page.getAttribute('#chev', 'class'), 'chev');
  await h.close();
});
