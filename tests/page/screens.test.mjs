// The look in both themes: saved screenshots for review, plus the measurements and colours
// that must hold for the design to come out right.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, server } from './harness.mjs';

const env = useBrowser();

const LIST = [
  server('kr1', { name: '서울 1', country_code: 'KR', load_percent: 12 }),
  server('jp1', { name: '도쿄', country_code: 'JP', load_percent: 45, is_free: false }),
  server('us1', { name: 'Los Angeles', country_code: 'us', load_percent: 67 }),
  server('sg1', { name: 'Singapore', country_code: 'SG', load_percent: 91, is_free: false }),
  server('de1', { name: 'Frankfurt', country_code: 'DE', load_percent: 5, credentials: null }),
];

async function waitImages(page) {
  await page.waitForFunction(() => [...document.images].every((i) => i.hidden || !i.getAttribute('src') || i.complete),
    null, { polling: 50 });
}

for (const scheme of ['light', 'dark']) {
  test(`screenshots and look, ${scheme} theme`, async () => {
    const h = await openPage(env, { colorScheme: scheme, responses: { list_servers: { resolve: LIST } } });
    const p = h.page;
    assert.equal(await p.getAttribute('html', 'data-theme'), scheme);
    await waitImages(p);
    // Let the theme fade finish before measuring colours.
    await p.waitForTimeout(400);
    const look = await p.evaluate(() => {
      const cs = (sel) => getComputedStyle(document.querySelector(sel));
      const box = (sel) => document.querySelector(sel).getBoundingClientRect();
      return {
        bg: cs('body').backgroundColor,
        hill: cs('#hill-path').fill,
        heart: [box('#heart').width, box('#heart').height],
        character: box('#character').height,
        topbar: box('.topbar').height,
        wordH: box('.brand-word').height,
        face: [box('.brand-face').width, box('.brand-face').height],
        wordFilter: cs('.brand-word').filter,
        adBottom: box('#adbar').bottom,
        status: cs('#status-text').color,
        cardName: cs('#srv-name').fontSize,
        charFilter: cs('#char-img').filter,
      };
    });
    assert.equal(look.bg, scheme === 'dark' ? 'rgb(22, 27, 36)' : 'rgb(250, 243, 235)');
    assert.equal(look.hill, 'rgb(51, 64, 79)');
    assert.deepEqual(look.heart, [72, 72]);
    assert.equal(look.character, 300);
    assert.equal(look.topbar, 48);
    assert.equal(look.wordH, 24);
    assert.deepEqual(look.face, [28, 28]);
    // The dark theme lifts the wordmark (its contrast is checked with the other accessibility tests).
    if (scheme === 'light') assert.equal(look.wordFilter, 'none');
    assert.equal(look.adBottom, 760);
    assert.equal(look.status, 'rgb(255, 255, 255)');
    assert.equal(look.cardName, '20px');
    assert.equal(look.charFilter, 'grayscale(1)');
    await h.screenshot(`home-${scheme}`);

    await h.state('connected', { server: LIST[0] });
    await p.waitForTimeout(1200);
    await h.screenshot(`home-connected-${scheme}`);

    await p.click('#server-card');
    await p.waitForTimeout(400);
    await h.screenshot(`servers-${scheme}`);
    await p.keyboard.press('Escape');

    await p.click('#gear');
    await p.waitForTimeout(400);
    await h.screenshot(`settings-${scheme}`);

    await p.click('#row-coupon');
    await p.waitForTimeout(400);
    await h.screenshot(`premium-${scheme}`);
    await p.keyboard.press('Escape');

    await h.state('connecting', { server: LIST[0] });
    await h.screenshot(`home-connecting-${scheme}`);
    await h.state('failed', { reason: 'CORE_ERROR', message: 'sing-box exited' });
    await p.click('#logs-toggle');
    await p.waitForTimeout(400);
    await h.screenshot(`home-failed-log-${scheme}`);
    assert.deepEqual(await h.pageErrors(), []);
    await h.close();
  });
}

test('hidden overlays do not catch the pointer', async () => {
  const h = await openPage(env, { responses: { list_servers: { resolve: LIST } } });
  const hit = await h.page.evaluate(() => {
    const r = document.getElementById('heart').getBoundingClientRect();
    return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2).closest('#heart') !== null;
  });
  assert.equal(hit, true);
  await h.close();
});

test('a long server name is cut on the card, a disabled heart looks like an enabled one', async () => {
  const long = server('x', { name: 'A very very long server name that never ends at all' });
  const h = await openPage(env, { responses: { list_servers: { resolve: [long] } } });
  const m = await h.page.evaluate(() => {
    const n = document.getElementById('srv-name');
    return { w: n.getBoundingClientRect().width, sw: n.scrollWidth, cut: getComputedStyle(n).textOverflow };
  });
  assert.ok(m.w <= 150, String(m.w));
  assert.ok(m.sw > m.w);
  assert.equal(m.cut, 'ellipsis');
  const enabled = await h.page.evaluate(() => {
    const s = getComputedStyle(document.getElementById('heart'));
    return [s.opacity, s.backgroundColor, s.cursor];
  });
  await h.respond('list_servers', { resolve: [] });
  await h.page.click('#refresh');
  await h.page.waitForFunction(() => document.getElementById('heart').getAttribute('aria-disabled') === 'true', null, { polling: 50 });
  const disabled = await h.page.evaluate(() => {
    const s = getComputedStyle(document.getElementById('heart'));
    return [s.opacity, s.backgroundColor, s.cursor];
  });
  assert.deepEqual(disabled.slice(0, 2), enabled.slice(0, 2));
  assert.notEqual(disabled[2], enabled[2]);
  await h.close();
});
