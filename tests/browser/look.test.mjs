// The pages' layout on a laptop and a phone screen: the chat window and the
// cards centred and coloured. Screenshots go to build/screenshots/ for a look.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  launchBrowser, makeTempDir, removeDir, screenshotDir, startMock, startService, writeAgents,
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
const screens = [
  { name: 'laptop', width: 1280, height: 800 },
  { name: 'phone', width: 390, height: 844 },
];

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

  before(async () => {
    dir = await makeTempDir('look');
    await writeAgents(path.join(dir, 'agents'), agents);
    mock = await startMock(dir);
    service = await startService({ dir, agentsDir: path.join(dir, 'agents'), mockPort: mock.port });
    browser = await launchBrowser();
    await mkdir(screenshotDir, { recursive: true });
  });

  after(async () => {
    await browser?.close();
    await service?.stop();
    await mock?.stop();
    await removeDir(dir);
  });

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

    it(`centres the chat window on a ${screen.name} (${screen.width}x${screen.height})`, { timeout: 30000 }, async () => {
      const context = await browser.newContext({ viewport: { width: screen.width, height: screen.height } });
      const page = await context.newPage();
      await page.goto(`${service.base}/patient-tutor`);
      await page.evaluate((value) => localStorage.setItem('messages.patient-tutor', JSON.stringify(value)), conversation);
      await page.reload();
      await page.waitForFunction(() => [...document.images].every((img) => img.complete && img.naturalWidth > 0));
      await page.screenshot({ path: path.join(screenshotDir, `chat-${screen.width}x${screen.height}.png`) });

      const window = await box(page, 'main');
      near((window.left + window.right) / 2, screen.width / 2, 'chat window centre');
      near(window.height, screen.height * 0.6, 'chat window height');
      const notice = await box(page, 'div.copy');
      near(window.top, screen.height - notice.bottom, 'space above the window and below the notice', 2);

      // The header holds its items inside the window; the window buttons sit in its top-right corner.
      const buttons = await box(page, 'header aside');
      near(buttons.right, window.right, 'window buttons at the right edge');
      near(buttons.top, window.top, 'window buttons at the top edge');
      const heading = await box(page, 'header h1');
      assert.ok(heading.right <= buttons.left, 'the name runs under the window buttons');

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
});
