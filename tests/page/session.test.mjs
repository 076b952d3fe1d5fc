import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, server } from './harness.mjs';

const env = useBrowser();

const kept = (h) => h.page.evaluate(() => window.__bridge.kept);

test('a window opened again shows the kept log with its own times, its fold, and no start-up line twice', async () => {
  const at = new Date(2026, 11, 16, 9, 5, 7).getTime();
  const h = await openPage(env, {
    session: { log: [{ at, text: '게스트 등록 완료' }, { at: at + 1000, text: '연결 실패 [NETWORK] — 끊김' }], logOpen: true },
    responses: {
      get_state: { resolve: { state: 'failed', data: { reason: 'NETWORK', message: '끊김' } } },
      list_servers: { resolve: [server('a')] },
    },
  });
  const lines = (await h.logText()).split('\n').filter(Boolean);
  const time = await h.page.evaluate((t) => new Date(t).toLocaleTimeString(), at);
  assert.equal(lines[0], '[' + time + '] 게스트 등록 완료');
  // The failed state is shown again, but its line is not written a second time; the new load is new.
  assert.deepEqual(await h.logLines(), ['게스트 등록 완료', '연결 실패 [NETWORK] — 끊김', '서버 1개 로드']);
  assert.equal(await h.hidden('#log'), false);
  assert.equal(await h.page.evaluate(() => document.getElementById('log').classList.contains('hidden')), false);
  // Only lines the page made itself go back to be kept; the kept ones and the backend's own do not.
  await h.emit('vpn://log', 'core line');
  const notes = await kept(h);
  assert.deepEqual(notes.filter((n) => n.log).map((n) => n.log.text), ['서버 1개 로드']);
  assert.ok(notes.some((n) => n.logOpen === true));
  assert.deepEqual(await h.pageErrors(), []);
  await h.close();
});

test('the log keeps the newest 5000 lines; the fold is remembered when toggled', async () => {
  const h = await openPage(env);
  await h.page.evaluate(() => {
    for (let i = 0; i < 5010; i++) window.__bridge.emit('vpn://log', 'line ' + i);
  });
  const lines = await h.logLines();
  assert.equal(lines.length, 5000);
  assert.equal(lines[lines.length - 1], 'line 5009');
  assert.ok(!lines.includes('게스트 등록 완료'));
  await h.page.click('#logs-toggle');
  assert.deepEqual((await kept(h)).filter((n) => 'logOpen' in n).pop(), { logOpen: true });
  await h.close();
});
