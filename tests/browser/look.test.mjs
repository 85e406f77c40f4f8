// The pages' layout on a laptop and a phone screen: the chat window and the
// cards centred and coloured. Screenshots go to build/screenshots/ for a look.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  launchBrowser, makeTempDir, removeDir, screenshotDir, startMock, startService, startStack, writeAgents,
} from './lib/harness.mjs';

const agents = [
  {
    id: 'moon-poet', name: '月下诗人', desc: '用诗句回答你的问题', avatar: 'moon-poet',
    primaryColor: '#444e8d', secondaryColor: '#9f9ff5', accentColor: '#eeaf5b',
  },
  {
    id: 'patient-tutor', name: '林老师', desc: '耐心的家教老师，一步一步陪你把问题弄懂', avatar: 'patient-tutor',
    footer: '示例 Agent · <a href="/">换一位聊天对象</a>',
    primaryColor: '#3f7d4e', secondaryColor: '#8cc79a', accentColor: '#f2a83b',
  },
  {
    id: 'terse-coder', name: '码农', desc: '言简意赅的编程助手', avatar: 'terse-coder',
    primaryColor: '#2d2d2d', secondaryColor: '#6b6b6b', accentColor: '#e06c75',
  },
];
const conversation = [
  { role: 'user', content: '你好，请帮我解一道题：\n\n2x + 3 = 11' },
  { role: 'model', content: '好的！我们一步一步来。\n首先两边减去 3，得到 2x = 8。\n然后两边除以 2，得到 x = 4。' },
  { role: 'system', content: '网络错误：TypeError: Failed to fetch' },
  { role: 'user', content: '谢谢老师！<b>这不是粗体</b>' },
];
const laptop = { name: 'laptop', width: 1280, height: 800 };
const phones = [
  { name: 'phone', width: 390, height: 844 },
  { name: 'small phone', width: 360, height: 640 },
];
const screens = [laptop, phones[0]];

function box(page, selector) {
  return page.$eval(selector, (el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
  });
}

function near(actual, expected, what, tolerance = 1.5) {
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual} is not ${expected}`);
}

describe('page look', () => {
  let dir;
  let mock;
  let service;
  let browser;

  let stack;
  before(async () => {
    stack = await startStack('look', agents);
    ({ dir, mock, service, browser } = stack);
  });

  after(() => stack?.stop());

  for (const screen of screens) {
    it(`centres the cards on a ${screen.name} (${screen.width}x${screen.height})`, { timeout: 30000 }, async () => {
      const context = await browser.newContext({ viewport: { width: screen.width, height: screen.height } });
      const page = await context.newPage();
      await page.goto(`${service.base}/`);
      await page.waitForFunction(() => [...document.images].every((img) => img.complete && img.naturalWidth > 0));
      await page.screenshot({ path: path.join(screenshotDir, `home-${screen.width}x${screen.height}.png`) });

      const heading = await box(page, 'body > h1');
      near((heading.left + heading.right) / 2, screen.width / 2, 'heading centre');
      const first = await box(page, 'section:first-child');
      const last = await box(page, 'section:last-child');
      const row = await box(page, '.container');
      assert.equal(first.width, 300);
      near(first.height, row.height - 32, 'card height');
      if (last.right <= screen.width) {
        // All fit: spread evenly, so the row's content is centred.
        near(first.left - row.left, row.right - last.right, 'space before the first and after the last card');
      } else {
        // Too many: the first card stands at the row's start, the rest scrolls.
        near(first.left, row.left + 16, 'first card at the row start');
      }
      // Heading and row together sit in the middle of the screen.
      near(heading.top, screen.height - row.bottom, 'space above and below the content', 2);
      assert.equal(await page.$eval('a.chat-btn__patient-tutor', (a) => getComputedStyle(a).backgroundColor),
        'rgb(63, 125, 78)');
      await context.close();
    });
  }

  async function openChat(screen) {
    const context = await browser.newContext({ viewport: { width: screen.width, height: screen.height } });
    const page = await context.newPage();
    await page.goto(`${service.base}/patient-tutor`);
    await page.evaluate((value) => localStorage.setItem('messages.patient-tutor', JSON.stringify(value)), conversation);
    await page.reload();
    await page.waitForFunction(() => [...document.images].every((img) => img.complete && img.naturalWidth > 0));
    await page.screenshot({ path: path.join(screenshotDir, `chat-${screen.width}x${screen.height}.png`) });
    return { context, page };
  }

  for (const screen of screens) {
    it(`colours the chat window on a ${screen.name} (${screen.width}x${screen.height})`, { timeout: 30000 }, async () => {
      const { context, page } = await openChat(screen);
      const window = await box(page, 'main');
      near((window.left + window.right) / 2, screen.width / 2, 'chat window centre');

      // The header holds its items inside the window; the window buttons sit in its top-right corner.
      const buttons = await box(page, 'header aside');
      near(buttons.right, window.right, 'window buttons at the right edge');
      near(buttons.top, window.top, 'window buttons at the top edge');
      for (const text of ['header h1', 'header b']) {
        assert.ok((await box(page, text)).right <= buttons.left, `${text} runs under the window buttons`);
      }

      const colours = await page.evaluate(() => ({
        header: getComputedStyle(document.querySelector('header')).backgroundColor,
        send: getComputedStyle(document.querySelector('button[name="send"]')).backgroundColor,
        model: getComputedStyle(document.querySelector('article section[role="model"] div')).backgroundColor,
        user: getComputedStyle(document.querySelector('article section[role="user"] div')).backgroundColor,
        notice: getComputedStyle(document.querySelector('div.copy')).color,
      }));
      assert.deepEqual(colours, {
        header: 'rgb(63, 125, 78)',
        send: 'rgb(140, 199, 154)',
        model: 'rgb(63, 125, 78)',
        user: 'rgb(243, 243, 243)',
        notice: 'rgb(63, 125, 78)',
      });
      // "user" records are mirrored: avatar on the right.
      const user = await box(page, 'article section[role="user"] img');
      const model = await box(page, 'article section[role="model"] img');
      assert.ok(user.left > model.right, 'the user avatar stands right of the model avatar');
      await context.close();
    });
  }

  it('keeps the chat window of a laptop (1280x800) as it was', { timeout: 30000 }, async () => {
    const { context, page } = await openChat(laptop);
    const window = await box(page, 'main');
    near(window.width, 1280 * 0.6, 'chat window width');
    near(window.height, 800 * 0.6, 'chat window height');
    near(window.left, (1280 - window.width) / 2, 'chat window centred across');
    const notice = await box(page, 'div.copy');
    near(window.top, 800 - notice.bottom, 'space above the window and below the notice', 2);
    const header = await box(page, 'header');
    near(header.height, 16 + 56 + 16, 'header: padding and the 3.5rem avatar');
    near((await box(page, 'header img')).width, 56, 'header avatar');
    const nav = await box(page, 'header nav');
    near(nav.top, header.top + 16, 'name and description at the top of the header');
    const footer = await box(page, 'footer');
    near(footer.height, 150, 'input area at its least height');
    near((await box(page, 'article')).height, window.height - header.height - footer.height, 'conversation area');
    await context.close();
  });

  for (const screen of phones) {
    it(`fills a ${screen.name}'s screen with the chat window (${screen.width}x${screen.height})`, { timeout: 30000 },
      async () => {
        const { context, page } = await openChat(screen);
        const window = await box(page, 'main');
        near(window.left, 8, 'left margin');
        near(window.width, screen.width - 16, 'chat window width');
        near(window.top, 8, 'top margin');
        near(window.height, screen.height - 16, 'chat window height');

        // One row of header: the avatar sets its height, the texts are cut
        // short of the window buttons, which sit flush in the corner. The
        // texts are made longer than any phone's width, whatever the font.
        await page.$$eval('header h1, header b', (els) => els.forEach((el) => {
          el.textContent = `${el.textContent} ${'很长的名字和说明 '.repeat(8)}`;
        }));
        const header = await box(page, 'header');
        assert.ok(header.height <= 57, `header height ${header.height}`);
        const buttons = await box(page, 'header aside');
        near(buttons.right, window.right, 'window buttons at the right edge');
        near(buttons.top, window.top, 'window buttons at the top edge');
        for (const selector of ['header h1', 'header b']) {
          const text = await box(page, selector);
          assert.ok(text.right <= buttons.left, `${selector} runs under the window buttons`);
          assert.ok(text.top >= header.top && text.bottom <= header.bottom, `${selector} outside the header`);
          const line = await page.$eval(selector, (el) => ({
            height: el.getBoundingClientRect().height,
            lineHeight: parseFloat(getComputedStyle(el).lineHeight),
            overflow: getComputedStyle(el).textOverflow,
          }));
          near(line.height, line.lineHeight, `${selector} on one line`);
          assert.equal(line.overflow, 'ellipsis', selector);
        }
        // Too long for a phone: cut, not wrapped.
        for (const selector of ['header h1', 'header b']) {
          assert.ok(await page.$eval(selector, (el) => el.scrollWidth > el.clientWidth), `${selector} is not cut`);
        }
        await page.screenshot({ path: path.join(screenshotDir, `chat-long-texts-${screen.width}x${screen.height}.png`) });

        // The conversation gets what header and input area leave.
        const article = await box(page, 'article');
        const footer = await box(page, 'footer');
        near(article.height, window.height - header.height - footer.height, 'conversation area');
        assert.ok(article.height >= screen.height * 0.6, `conversation area ${article.height} px high`);
        near(footer.bottom, window.bottom, 'input area at the bottom');
        await context.close();
      });
  }
});

// The home page's row of cards with more cards than fit, and with few.
describe('home row', () => {
  const four = agents.concat([{ id: 'zz-chef', name: '大厨', desc: '家常菜', avatar: 'moon-poet' }]);
  const two = agents.slice(0, 2);
  let dir;
  let mock;
  let browser;
  const services = {};

  before(async () => {
    dir = await makeTempDir('home-row');
    await writeAgents(path.join(dir, 'four'), four);
    await writeAgents(path.join(dir, 'two'), two);
    mock = await startMock(dir);
    for (const [name, agentsDir] of [['four', 'four'], ['two', 'two']]) {
      services[name] = await startService({ dir, agentsDir: path.join(dir, agentsDir), mockPort: mock.port });
    }
    browser = await launchBrowser();
    await mkdir(screenshotDir, { recursive: true });
  });

  after(async () => {
    await browser?.close();
    for (const service of Object.values(services)) await service.stop();
    await mock?.stop();
    await removeDir(dir);
  });

  // The row's sign that it scrolls: its classes and the mask they set.
  function sign(page) {
    return page.$eval('.container', (row) => ({
      classes: [...row.classList].filter((c) => c !== 'container').sort(),
      mask: getComputedStyle(row).maskImage || getComputedStyle(row).webkitMaskImage,
      scrollable: row.scrollWidth > row.clientWidth,
    }));
  }

  const cases = [
    { agents: 'four', screen: laptop, overflows: true },
    { agents: 'four', screen: phones[0], overflows: true },
    { agents: 'two', screen: laptop, overflows: false },
    { agents: 'two', screen: phones[1], overflows: true },
  ];
  for (const c of cases) {
    it(`shows whether it scrolls with ${c.agents} agents on a ${c.screen.name}`, { timeout: 30000 }, async () => {
      const context = await browser.newContext({ viewport: { width: c.screen.width, height: c.screen.height } });
      const page = await context.newPage();
      await page.goto(`${services[c.agents].base}/`);
      await page.waitForFunction(() => [...document.images].every((img) => img.complete && img.naturalWidth > 0));
      await page.screenshot({
        path: path.join(screenshotDir, `home-${c.agents}-${c.screen.width}x${c.screen.height}.png`),
      });
      const start = await sign(page);
      assert.equal(start.scrollable, c.overflows);
      if (!c.overflows) {
        assert.deepEqual(start.classes, []);
        assert.equal(start.mask, 'none');
        await context.close();
        return;
      }
      assert.deepEqual(start.classes, ['more-after']);
      assert.notEqual(start.mask, 'none');

      // A card is never wider than the screen less a margin, and the next one peeks in.
      const row = await box(page, '.container');
      const cards = await page.$$eval('.container > section', (sections) =>
        sections.map((s) => { const r = s.getBoundingClientRect(); return { left: r.left, width: r.width }; }));
      for (const card of cards) assert.ok(card.width <= c.screen.width - 32, `card width ${card.width}`);
      assert.ok(cards[1].left < row.right - 8, `the second card starts at ${cards[1].left}, row ends at ${row.right}`);

      // Scrolled to the middle both edges fade; at the end only the first.
      await page.$eval('.container', (r) => { r.scrollLeft = 50; });
      await page.waitForFunction(() => document.querySelector('.container').classList.contains('more-before'));
      assert.deepEqual((await sign(page)).classes, ['more-after', 'more-before']);
      await page.$eval('.container', (r) => { r.scrollLeft = r.scrollWidth; });
      await page.waitForFunction(() => !document.querySelector('.container').classList.contains('more-after'));
      assert.deepEqual((await sign(page)).classes, ['more-before']);
      await context.close();
    });
  }
});
