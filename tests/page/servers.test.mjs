import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, server } from './harness.mjs';

const env = useBrowser();

// Everything the list shows, row by row.
function readList(h) {
  return h.page.evaluate(() => [...document.getElementById('server-list').children].map((row) => {
    const bars = row.querySelector('.bars');
    return {
      cls: row.className,
      disabled: row.disabled === true,
      icon: row.querySelector('.srow-icon')?.textContent ?? null,
      title: row.querySelector('.srow-title')?.textContent ?? null,
      country: row.querySelector('.srow-country')?.textContent ?? null,
      name: row.querySelector('.srow-name')?.textContent ?? null,
      free: !!row.querySelector('.free-badge'),
      muted: !!row.querySelector('.srow-main.muted'),
      coming: row.querySelector('.coming-badge')?.textContent ?? null,
      star: !!row.querySelector('.star'),
      bars: bars ? {
        colour: bars.style.getPropertyValue('--bar-on'),
        lit: [...bars.children].filter((b) => !b.classList.contains('off')).length,
        order: [...bars.children].map((b) => b.classList.contains('off') ? 0 : 1).join(''),
      } : null,
      text: row.textContent,
    };
  }));
}

async function reload(h, list) {
  const n = (await h.calls('list_servers')).length;
  await h.respond('list_servers', { resolve: list });
  await h.page.click('#refresh');
  await h.waitForCall('list_servers', n + 1);
  await h.settled();
}

test('list rows: fastest row, heading, badges, disabled rows and signal bars', async () => {
  const list = [
    server('s80', { name: 'Eighty', load_percent: 80, country_code: 'KR' }),
    server('s60', { name: 'Sixty', load_percent: 60, country_code: 'jp', is_free: false }),
    server('s33', { name: 'ThirtyThree', load_percent: 33, country_code: 'ZZ' }),
    server('s32', { name: 'ThirtyTwo', load_percent: 32, country_code: '' }),
    server('sx', { name: 'NoLoad', load_percent: undefined, country_code: 'USA' }),
    server('off', { name: 'Later', load_percent: 0, country_code: 'DE', credentials: null }),
  ];
  const h = await openPage(env, { responses: { list_servers: { resolve: list } } });
  const rows = await readList(h);
  assert.equal(rows.length, 8);
  assert.equal(rows[0].cls, 'srow fastest selected');
  assert.equal(rows[0].icon, '⚡');
  assert.equal(rows[0].title, '가장 빠른 서버 (자동)');
  assert.equal(rows[0].star, true);
  assert.equal(rows[1].cls, 'list-header');
  assert.equal(rows[1].text, '전체 서버');

  const expect = [
    // class, icon, country, name, free, bars colour, lit
    ['srow', '🇰🇷', '대한민국', 'Eighty', true, '#e5484d', 1],
    ['srow', '🇯🇵', '일본', 'Sixty', false, '#f0902b', 2],
    ['srow', '🇿🇿', 'ZZ', 'ThirtyThree', true, '#ffc107', 3],
    ['srow', '🌐', '', 'ThirtyTwo', true, '#2fb457', 4],
    ['srow', '🌐', 'USA', 'NoLoad', true, '#2fb457', 4],
  ];
  for (const [i, [cls, icon, country, name, free, colour, lit]] of expect.entries()) {
    const r = rows[i + 2];
    assert.equal(r.cls, cls, name);
    assert.equal(r.disabled, false, name);
    assert.equal(r.icon, icon, name);
    assert.equal(r.country, country, name);
    assert.equal(r.name, name);
    assert.equal(r.free, free, name);
    assert.equal(r.star, false, name);
    assert.equal(r.bars.colour, colour, name);
    assert.equal(r.bars.lit, lit, name);
    assert.equal(r.bars.order, '1'.repeat(lit) + '0'.repeat(4 - lit), name);
    assert.equal(r.coming, null, name);
  }
  const off = rows[7];
  assert.equal(off.disabled, true);
  assert.equal(off.muted, true);
  assert.equal(off.coming, '준비 중');
  assert.equal(off.bars, null);
  assert.equal(off.country, '독일');
  // The lowest load is the unconnectable server; the card shows the fastest connectable one.
  assert.equal(await h.text('#srv-name'), 'ThirtyTwo');
  await h.close();
});

test('an empty list and a list without credentials', async () => {
  const h = await openPage(env, { responses: { list_servers: { resolve: [] } } });
  let rows = await readList(h);
  assert.deepEqual(rows.map((r) => [r.cls, r.text]), [['list-empty', '서버를 불러오는 중…']]);
  assert.equal(await h.text('#srv-name'), '서버 없음');
  assert.equal(await h.page.getAttribute('#heart', 'aria-disabled'), 'true');
  assert.ok((await h.logLines()).includes('서버 0개 로드'));

  await reload(h, [server('a', { credentials: null }), server('b', { credentials: null })]);
  rows = await readList(h);
  assert.deepEqual(rows.map((r) => r.cls), ['list-header', 'srow', 'srow']);
  assert.ok(rows.slice(1).every((r) => r.disabled && r.coming === '준비 중'));
  // Clicking a disabled row does nothing. The list slides in: click once the row is in view.
  await h.page.click('#server-card');
  await h.page.waitForFunction(() => {
    const r = document.querySelector('.srow').getBoundingClientRect();
    return r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth;
  });
  await h.page.locator('.srow').first().click({ force: true });
  assert.equal((await h.calls('connect')).length, 0);

  // A failed reload keeps the list on screen.
  await h.respond('list_servers', { reject: 'TIMEOUT' });
  await h.page.click('#ov-refresh');
  await h.waitForCall('list_servers', 3);
  await h.settled();
  assert.equal((await readList(h)).length, 3);
  assert.equal((await h.logLines()).at(-1), '서버 목록 실패: TIMEOUT');
  await h.close();
});

test('refresh buttons are disabled while the list loads', async () => {
  const h = await openPage(env, { responses: { list_servers: { resolve: [server('a')] } } });
  await h.respond('list_servers', { hold: true });
  await h.page.click('#refresh');
  await h.waitForCall('list_servers', 2);
  assert.equal(await h.page.locator('#refresh').isDisabled(), true);
  assert.equal(await h.page.locator('#ov-refresh').isDisabled(), true);
  // The card's refresh does not open the list.
  assert.equal(await h.hidden('#ov-servers'), true);
  await h.settle('list_servers', 'resolve', [server('a'), server('b')]);
  await h.settled();
  assert.equal(await h.page.locator('#refresh').isDisabled(), false);
  assert.equal(await h.page.locator('#ov-refresh').isDisabled(), false);
  assert.equal((await h.logLines()).at(-1), '서버 2개 로드');
  await h.close();
});

test('choosing a server: stores it, connects, closes the list; choosing auto goes back', async () => {
  const a = server('a', { name: 'Alpha', load_percent: 10 });
  const b = server('b', { name: 'Beta', load_percent: 70, host: 'b.tovu.example', port: 8443 });
  const h = await openPage(env, { responses: { list_servers: { resolve: [a, b] } } });
  await h.page.click('#server-card');
  assert.equal(await h.hidden('#ov-servers'), false);
  await h.page.locator('.srow', { hasText: 'Beta' }).click();
  assert.equal(await h.hidden('#ov-servers'), true);
  assert.equal(await h.storage('tovu_auto'), '0');
  assert.equal(await h.storage('tovu_server'), 'b');
  assert.deepEqual((await h.calls('connect')).map((c) => c.args), [{ serverId: 'b' }]);
  assert.equal((await h.logLines()).at(-1), '연결 시도: Beta (b.tovu.example:8443)');
  assert.equal(await h.text('#srv-name'), 'Beta');
  assert.equal(await h.hidden('#auto-badge'), true);
  let rows = await readList(h);
  assert.equal(rows[0].cls, 'srow fastest');
  assert.equal(rows[0].star, false);
  assert.equal(rows.find((r) => r.name === 'Beta').cls, 'srow selected');
  assert.equal(rows.find((r) => r.name === 'Beta').star, true);

  // Already connected to it: nothing is sent.
  await h.state('connected', { server: b });
  await h.page.click('#server-card');
  await h.page.locator('.srow', { hasText: 'Beta' }).click();
  assert.equal((await h.calls('connect')).length, 1);

  // Another choice while connected connects at once; the fastest row picks Alpha.
  await h.page.click('#server-card');
  await h.page.locator('.srow.fastest').click();
  assert.equal(await h.storage('tovu_auto'), '1');
  assert.equal(await h.storage('tovu_server'), 'b');
  assert.deepEqual((await h.calls('connect')).map((c) => c.args).at(-1), { serverId: 'a' });
  rows = await readList(h);
  assert.equal(rows[0].cls, 'srow fastest selected');
  assert.ok(rows.slice(2).every((r) => !r.cls.includes('selected')));

  // While connecting the choice is only recorded.
  await h.state('connecting', { server: a });
  // The card is hidden while busy; open the list directly.
  await h.page.evaluate(() => document.getElementById('server-card').click());
  await h.page.locator('.srow', { hasText: 'Beta' }).click();
  assert.equal((await h.calls('connect')).length, 2);
  assert.equal(await h.storage('tovu_server'), 'b');
  assert.equal(await h.storage('tovu_auto'), '0');
  await h.close();
});

test('a stale hand-chosen server falls back to auto mode and keeps the stored id', async () => {
  const h = await openPage(env, {
    storage: { tovu_auto: '0', tovu_server: 'gone' },
    responses: { list_servers: { resolve: [server('a', { name: 'Alpha' })] } },
  });
  assert.equal(await h.storage('tovu_auto'), '1');
  assert.equal(await h.storage('tovu_server'), 'gone');
  assert.equal(await h.text('#srv-name'), 'Alpha');
  assert.equal(await h.hidden('#auto-badge'), false);
  assert.equal((await readList(h))[0].cls, 'srow fastest selected');
  await h.close();
});

test('hostile server data shows as text', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const h = await openPage(env, {
    responses: {
      list_servers: { resolve: [server('<b>id</b>', { name: evil, country_code: '<s' }), server('ok', { name: 'x', country_code: '"><i>' })] },
    },
  });
  await h.page.click('#server-card');
  await h.state('connected', { server: server('z', { name: evil, host: '<u>h</u>' }) });
  await h.page.waitForTimeout(200);
  const r = await h.page.evaluate(() => ({
    pwned: window.__pwned === 1,
    imgs: document.querySelectorAll('#server-list img, #server-card img, #log img').length,
    names: [...document.querySelectorAll('.srow-name')].map((n) => n.textContent),
    country: [...document.querySelectorAll('.srow-country')].map((n) => n.textContent),
    card: document.getElementById('srv-name').textContent,
  }));
  assert.equal(r.pwned, false);
  assert.equal(r.imgs, 0);
  assert.deepEqual(r.names, [evil, 'x']);
  assert.deepEqual(r.country, ['<S', '"><I>']);
  assert.equal(r.card, evil);
  await h.page.locator('.srow', { hasText: evil }).click();
  assert.ok((await h.logText()).includes('연결 시도: ' + evil));
  assert.equal(await h.page.locator('#log img').count(), 0);
  assert.deepEqual(await h.pageErrors(), []);
  await h.close();
});
