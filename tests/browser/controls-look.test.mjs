// The chat page's new controls at a phone's, a small phone's and a laptop's
// size: Stop beside Send and like it, Copy and Try again under a message, each
// with a name, a focus outline and room for a finger. Screenshots go to
// build/screenshots/ (chat-controls-*, chat-stop-*).
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { screenshotDir, startStack } from './lib/harness.mjs';

const tutor = {
  id: 'patient-tutor', name: '林老师', desc: '耐心的家教老师，一步一步陪你把问题弄懂', avatar: 'patient-tutor',
  footer: '示例 Agent · <a href="/">换一位聊天对象</a>',
  primaryColor: '#3f7d4e', secondaryColor: '#8cc79a', accentColor: '#f2a83b',
};
const conversation = [
  { role: 'user', content: '你好，请帮我解一道题：\n\n2x + 3 = 11' },
  { role: 'model', content: '好的！我们一步一步来。\n首先两边减去 3，得到 2x = 8。\n然后两边除以 2，得到 x = 4。' },
  { role: 'user', content: '谢谢老师！' },
  { role: 'model', content: '不客气，还有问题随时问我。' },
];
const screens = [
  { name: 'phone', width: 390, height: 844, phone: true },
  { name: 'small phone', width: 360, height: 640, phone: true },
  { name: 'laptop', width: 1280, height: 800, phone: false },
];

function box(page, selector) {
  return page.$eval(selector, (el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
  });
}

// The focus outline of `selector` once the keyboard has put the focus there
// (away to the control before it and back).
async function focusOutline(page, selector) {
  await page.focus(selector);
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Tab');
  return page.$eval(selector, (el) => ({
    focused: el === document.activeElement,
    visible: el.matches(':focus-visible'),
    style: getComputedStyle(el).outlineStyle,
    width: parseFloat(getComputedStyle(el).outlineWidth),
  }));
}

describe('chat page controls look', () => {
  let dir;
  let mock;
  let service;
  let browser;

  let stack;
  before(async () => {
    stack = await startStack('controls-look', [tutor]);
    ({ dir, mock, service, browser } = stack);
  });

  after(() => stack?.stop());

  for (const screen of screens) {
    const size = `${screen.width}x${screen.height}`;
    it(`lays out Copy, Try again and Stop on a ${screen.name} (${size})`, { timeout: 60000 }, async () => {
      const context = await browser.newContext({ viewport: { width: screen.width, height: screen.height } });
      const page = await context.newPage();
      await page.goto(`${service.base}/patient-tutor`);
      await page.evaluate((value) => localStorage.setItem('messages.patient-tutor', JSON.stringify(value)),
        conversation);
      await page.reload();
      await page.waitForFunction(() => [...document.images].every((img) => img.complete && img.naturalWidth > 0));
      await page.screenshot({ path: path.join(screenshotDir, `chat-controls-${size}.png`) });

      // Copy under each reply, Try again under the last one only; named by their labels.
      assert.equal(await page.getByRole('button', { name: '复制' }).count(), 2);
      assert.equal(await page.getByRole('button', { name: '重试' }).count(), 1);
      assert.equal(await page.locator('article > section:last-child button[name="retry"]').count(), 1);
      const controls = await page.$$eval('article section menu button', (buttons) => buttons.map((b) => {
        const r = b.getBoundingClientRect();
        return { width: r.width, height: r.height };
      }));
      for (const c of controls) {
        assert.ok(c.width >= 32 && c.height >= 32, `a control of ${c.width}x${c.height}`);
        if (screen.phone) assert.ok(c.height >= 40, `a control ${c.height} px high on a phone`);
      }
      // The controls stand under the bubble, inside the conversation area.
      const bubble = await box(page, 'article > section:last-child > div');
      const menu = await box(page, 'article > section:last-child > menu');
      assert.ok(menu.top >= bubble.bottom, 'the controls overlap the message');
      assert.ok(Math.abs(menu.left - bubble.left) <= 1.5, `controls at ${menu.left}, bubble at ${bubble.left}`);
      assert.ok(await page.$eval('article', (a) => a.scrollWidth <= a.clientWidth), 'the conversation scrolls sideways');
      for (const selector of ['article > section:last-child button[name="retry"]', 'button[name="copy"]']) {
        const outline = await focusOutline(page, selector);
        assert.ok(outline.focused && outline.visible && outline.style === 'solid' && outline.width >= 2, JSON.stringify(outline));
      }

      // While a reply streams: Stop beside Send, of its size and colours.
      await page.fill('textarea[name="chat-box"]', '慢慢说\n#mock chunks=600 delay=100');
      await page.click('button[name="send"]');
      await page.waitForFunction(() => document.querySelector('article > section:last-child > div')
        .textContent.startsWith('c1p1 '));
      await page.screenshot({ path: path.join(screenshotDir, `chat-stop-${size}.png`) });
      const send = await box(page, 'button[name="send"]');
      const stop = await box(page, 'button[name="stop"]');
      assert.equal(stop.width, send.width);
      assert.equal(stop.height, send.height);
      assert.ok(Math.abs(stop.top - send.top) <= 1 && stop.left >= send.right, 'Stop is not beside Send');
      assert.ok(stop.right <= (await box(page, 'footer')).right, 'Stop outside the input area');
      const look = await page.$eval('button[name="stop"]', (b) =>
        [getComputedStyle(b).backgroundColor, getComputedStyle(b).color]);
      assert.deepEqual(look, ['rgb(140, 199, 154)', 'rgb(255, 255, 255)']);
      const outline = await focusOutline(page, 'button[name="stop"]');
      assert.ok(outline.focused && outline.visible && outline.style === 'solid' && outline.width >= 2, JSON.stringify(outline));
      if (screen.phone) {
        const heights = await page.$$eval('button', (buttons) => buttons
          .filter((b) => b.getBoundingClientRect().width > 0)
          .map((b) => [b.textContent, b.getBoundingClientRect().height]));
        for (const [label, height] of heights) assert.ok(height >= 40, `"${label}" is ${height} px high`);
      }
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => !document.querySelector('button[name="send"]').disabled);
      assert.equal(await page.isVisible('button[name="stop"]'), false);
      await context.close();
    });
  }
});
