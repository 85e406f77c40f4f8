// The home page in a real browser, against the real service.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchBrowser, makeTempDir, removeDir, startMock, startService, writeAgents } from './lib/harness.mjs';

// Written in an order that is neither the sorted one nor its reverse; an ID
// that is a prefix of another must come first.
const agents = [
  { id: 'tutor', name: '林老师', desc: '耐心的家教', primaryColor: '#3f7d4e', secondaryColor: '#8cc79a' },
  { id: 'a_b', name: '乙', desc: '第二位', primaryColor: 'rgb(10, 20, 30)', secondaryColor: '#000' },
  { id: 'tutor-2', name: '<i>斜体</i>', desc: '<b>粗体</b>说明', primaryColor: 'teal', secondaryColor: 'navy' },
  { id: 'a-b', name: '甲', desc: '第一位' },
  { id: 'chef', name: '大厨', desc: '家常菜', primaryColor: '#a0522d', secondaryColor: '#e3a87a' },
  { id: 'ab', name: '丙', desc: '第三位', primaryColor: '#123456', secondaryColor: '#654321' },
];
const sortedIds = ['a-b', 'a_b', 'ab', 'chef', 'tutor', 'tutor-2'];
const title = '选择一个 AI Agent 开始聊天';

describe('home page', () => {
  let dir;
  let mock;
  let service;
  let browser;
  let page;

  before(async () => {
    dir = await makeTempDir('home');
    await writeAgents(path.join(dir, 'agents'), agents);
    mock = await startMock(dir);
    service = await startService({ dir, agentsDir: path.join(dir, 'agents'), mockPort: mock.port });
    browser = await launchBrowser();
    page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
  });

  after(async () => {
    await browser?.close();
    await service?.stop();
    await mock?.stop();
    await removeDir(dir);
  });

  it('lists every agent as a card, in ascending byte order of ID', { timeout: 30000 }, async () => {
    await page.goto(`${service.base}/`);
    assert.equal(await page.title(), title);
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
    const head = await page.$$eval('head > *', (els) => els.map((el) =>
      [el.tagName.toLowerCase(), ...[...el.attributes].map((a) => `${a.name}=${a.value}`)].join(' ')));
    assert.deepEqual(head, [
      'meta charset=utf-8',
      'meta http-equiv=X-UA-Compatible content=IE=edge',
      'meta name=viewport content=width=device-width, initial-scale=1',
      'meta name=renderer content=webkit',
      'meta http-equiv=Cache-Control content=no-siteapp',
      'meta name=google content=notranslate',
      'link rel=icon type=image/png href=/assets/logo.png',
      'title',
      'style',
    ]);
    assert.equal(await page.textContent('body > h1'), title);

    const cards = await page.$$eval('main > div.container > section', (sections) => sections.map((s) => ({
      img: [s.querySelector('div > img').getAttribute('src'), s.querySelector('div > img').getAttribute('alt')],
      name: s.querySelector('div > h2').innerHTML,
      desc: s.querySelector('div > span').innerHTML,
      link: [s.querySelector(':scope > a').getAttribute('href'), s.querySelector(':scope > a').className,
        s.querySelector(':scope > a').textContent],
      colour: getComputedStyle(s.querySelector(':scope > a')).backgroundColor,
    })));
    const byId = Object.fromEntries(agents.map((a) => [a.id, a]));
    const expectedColour = { 'a-b': 'rgb(68, 78, 141)', a_b: 'rgb(10, 20, 30)', ab: 'rgb(18, 52, 86)',
      chef: 'rgb(160, 82, 45)', tutor: 'rgb(63, 125, 78)', 'tutor-2': 'rgb(0, 128, 128)' };
    assert.deepEqual(cards, sortedIds.map((id) => ({
      img: [`/${id}/avatar.webp`, `${byId[id].name} 头像`],
      name: byId[id].name,
      desc: byId[id].desc,
      link: [`/${id}`, `chat-btn__${id}`, '开始聊天'],
      colour: expectedColour[id],
    })));
    // Nothing is escaped: markup in a name or description is markup.
    assert.equal(await page.textContent('section:nth-child(6) h2 i'), '斜体');

    // Under the pointer the link takes the secondary colour (after its 0.3 s ease).
    await page.hover('a.chat-btn__chef');
    await page.waitForFunction(() =>
      getComputedStyle(document.querySelector('a.chat-btn__chef')).backgroundColor === 'rgb(227, 168, 122)');

    await page.click('a.chat-btn__tutor');
    await page.waitForURL(`${service.base}/tutor`);
    assert.equal(await page.title(), '林老师');
  });

  it('scrolls the row 100 px per wheel event, wherever the pointer is', { timeout: 30000 }, async () => {
    await page.goto(`${service.base}/`);
    const row = await page.evaluate(() => {
      const c = document.querySelector('.container');
      return { scrollable: c.scrollWidth - c.clientWidth, bar: c.offsetHeight - c.clientHeight };
    });
    assert.ok(row.scrollable > 300, `the row must overflow at 1280 px (${row.scrollable})`);
    assert.equal(row.bar, 0, 'the row shows a scroll bar');

    // The page handles a wheel event some time after it was sent: each step
    // waits until the page's own listener (registered before this one) has
    // run, so that no late event moves the row under a later step.
    await page.evaluate(() => {
      window.wheelsSeen = 0;
      window.addEventListener('wheel', () => { window.wheelsSeen += 1; });
    });
    let wheelsSent = 0;
    const wheel = async (dx, dy) => {
      await page.mouse.wheel(dx, dy);
      wheelsSent += 1;
      await page.waitForFunction((n) => window.wheelsSeen >= n, wheelsSent);
    };

    // Over the heading, so that the browser's own scrolling moves nothing.
    const heading = await page.locator('body > h1').boundingBox();
    await page.mouse.move(heading.x + heading.width / 2, heading.y + heading.height / 2);
    const steps = [
      { dx: 0, dy: 120, want: 100 },
      { dx: 0, dy: 1, want: 200 },
      { dx: 0, dy: -30, want: 100 },
      { dx: 40, dy: 0, want: 0 },  // no vertical delta counts as upwards
      { dx: 0, dy: -100, want: 0 }, // stays at the start
    ];
    for (const step of steps) {
      await wheel(step.dx, step.dy);
      await page.waitForFunction((want) => document.querySelector('.container').scrollLeft === want, step.want);
    }

    await page.evaluate(() => { const c = document.querySelector('.container'); c.scrollLeft = c.scrollWidth; });
    const end = await page.evaluate(() => document.querySelector('.container').scrollLeft);
    await wheel(0, 100);
    await wheel(0, -100);
    await page.waitForFunction((want) => document.querySelector('.container').scrollLeft === want, end - 100);
  });
});
