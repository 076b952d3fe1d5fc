import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, server } from './harness.mjs';

const env = useBrowser();
const S = server('kr1', { name: '서울 1', load_percent: 10 });
const DOWN = { reason: 'CORE_ERROR', message: 'sing-box 프로세스가 종료됨', kind: 'tunnel_stopped', advice: '연결이 더 이상 응답하지 않습니다.' };

function look(h) {
  return h.page.evaluate(() => {
    const byId = (id) => document.getElementById(id);
    const why = byId('status-detail');
    return {
      status: byId('status-text').textContent,
      count: byId('status-count') ? byId('status-count').textContent.trim() : null,
      heard: document.querySelector('[role="status"]').textContent.replace(byId('status-count')?.textContent ?? '', ''),
      why: why ? [why.textContent.trim(), why.className] : null,
      recovering: document.documentElement.classList.contains('recovering'),
      hill: document.documentElement.style.getPropertyValue('--hill'),
    };
  });
}

async function until(h, pred, ms = 4000) {
  const end = Date.now() + ms;
  let l = await look(h);
  while (!pred(l) && Date.now() < end) {
    await new Promise((r) => setTimeout(r, 100));
    l = await look(h);
  }
  return l;
}

test('a drop the client brings back: 다시 연결 중 with the attempt and a countdown, then back', async () => {
  const h = await openPage(env, { responses: { list_servers: { resolve: [S] } } });
  await h.state('connected', { server: S });
  await h.state('failed', { ...DOWN, retry: { attempt: 1, after_ms: 3000 } });
  let l = await look(h);
  assert.equal(l.status, '다시 연결 중');
  assert.match(l.count, /^1번째 시도 · [23]초 후$/);
  assert.match(l.heard, /^다시 연결 중, 연결이 끊어짐, 1번째 시도, [23]초 후$/);
  assert.equal(l.recovering, true);
  assert.equal(l.hill, '#f0902b');
  // The countdown runs on the screen.
  l = await until(h, (x) => /^1번째 시도 · 1초 후$/.test(x.count));
  assert.equal(l.count, '1번째 시도 · 1초 후');

  // The attempt under way, its failure with the next one, and being back.
  await h.state('connecting', { server: S });
  l = await look(h);
  assert.deepEqual([l.status, l.count, l.recovering], ['다시 연결 중', '1번째 시도', true]);
  await h.state('failed', { ...DOWN, kind: 'server_down', retry: { attempt: 2, after_ms: 5000 } });
  l = await look(h);
  assert.match(l.count, /^2번째 시도 · [45]초 후$/);
  assert.doesNotMatch(l.heard, /연결이 끊어짐/);
  await h.state('connected', { server: S });
  l = await look(h);
  assert.deepEqual([l.status, l.heard, l.count, l.recovering], ['연결됨', '연결됨, 다시 연결됨, 대한민국 서울 1', null, false]);
  assert.deepEqual(await h.pageErrors(), []);
  await h.close();
});

test('a failure with no attempt coming shows 연결 실패 and what to try, and ends a recovery', async () => {
  const h = await openPage(env, { responses: { list_servers: { resolve: [S] } } });
  // Attempts of the client's own, then one it gives up on (auto-reconnect turned off meanwhile).
  await h.state('connected', { server: S });
  await h.state('failed', { ...DOWN, retry: { attempt: 1, after_ms: 1000 } });
  await h.state('failed', { ...DOWN, kind: 'server_down', advice: '서버가 응답하지 않습니다. 잠시 후 다시 시도하세요.' });
  const l = await look(h);
  assert.deepEqual([l.status, l.count, l.recovering, l.hill], ['연결 실패', null, false, '#e5484d']);
  // Shown, not only heard: the reason in words sits under the status.
  assert.deepEqual(l.why, ['서버가 응답하지 않습니다. 잠시 후 다시 시도하세요.', 'status-why']);
  const shown = await h.page.evaluate(() => getComputedStyle(document.getElementById('status-detail')).display);
  assert.equal(shown, 'block');
  // The spec's log line keeps the core's own words.
  assert.equal((await h.logLines()).at(-1), '연결 실패 [CORE_ERROR] \u2014 sing-box 프로세스가 종료됨');
  await h.close();
});

test('each change is told once: by the window when the heart is not focused, by the fresh heart when it is', async () => {
  const h = await openPage(env, { responses: { list_servers: { resolve: [S] } } });
  const said = () => h.page.evaluate(() => window.__bridge.said.slice());
  await h.page.focus('#gear');
  await h.state('connecting', { server: S });
  await h.state('connected', { server: S });
  await h.state('failed', { reason: 'CORE_ERROR', message: 'x', advice: '연결 프로그램이 시작하지 못했습니다.' });
  assert.deepEqual(await said(), ['연결 중…', '연결됨, 대한민국 서울 1', '연결 실패 연결 프로그램이 시작하지 못했습니다.']);

  // On the heart: a new heart each time, holding the focus and pressable; nothing said besides.
  await h.page.focus('#heart');
  const before = await h.page.evaluate(() => { window.__oldHeart = document.getElementById('heart'); return window.__bridge.said.length; });
  await h.state('idle');
  const t = await h.page.evaluate(() => ({
    fresh: document.getElementById('heart') !== window.__oldHeart && !window.__oldHeart.isConnected,
    focused: document.activeElement.id,
    name: document.getElementById('heart').getAttribute('aria-label'),
  }));
  assert.deepEqual(t, { fresh: true, focused: 'heart', name: '연결' });
  assert.equal((await said()).length, before);
  await h.page.keyboard.press('Enter');
  await h.waitForCall('connect');
  // The first state the window shows is not news: nothing said when the page starts.
  const g = await openPage(env, { responses: { get_state: { resolve: { state: 'connected', data: { server: S } } } } });
  assert.deepEqual(await g.page.evaluate(() => window.__bridge.said.slice()), []);
  await g.close();
  await h.close();
});
