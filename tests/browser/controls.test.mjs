// The chat page's controls around a reply, in a real browser against the real
// service and the stand-in model: Stop, Try again, Copy, the view that stays
// where the person scrolled, the wait a 429 names, a reply cut by a reload,
// and the page in the agent's language.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, afterEach, before, beforeEach, describe, it } from 'node:test';

import { repoRoot, startStack } from './lib/harness.mjs';

// The agent of the saved Chinese page (tests/unit/server/pages/agent-zh.html).
const tutor = {
  id: 'tutor',
  name: '林老师',
  desc: '耐心的家教老师 & <i>朋友</i>',
  footer: '示例 Agent · <a href="/">换一位</a>',
  primaryColor: '#3f7d4e',
  secondaryColor: '#8cc79a',
  accentColor: '#f2a83b',
  avatar: 'patient-tutor',
};
const coach = {
  id: 'coach',
  name: 'Coach Lin',
  desc: 'A patient tutor',
  footer: 'Example agent',
  language: 'en',
  primaryColor: '#3f7d4e',
  secondaryColor: '#8cc79a',
  accentColor: '#f2a83b',
};
const openingPrompt = `你好，${tutor.name}！`;
const storageKey = 'messages.tutor';
const box = 'textarea[name="chat-box"]';
const sendButton = 'button[name="send"]';
const stopButton = 'button[name="stop"]';
const lastRecord = 'article > section:last-child';
const stoppedNote = '已停止';
const incomplete = '回复不完整：连接在回复结束前中断。';
const testTimeout = { timeout: 60000 };
const chinese = /[\u3000-\u9fff\uff00-\uffef]/;

function storedRecords(page, key = storageKey) {
  return page.evaluate((k) => JSON.parse(localStorage.getItem(k)), key);
}

function shownRecords(page) {
  return page.$$eval('article > section', (sections) => sections.map((section) => ({
    role: section.getAttribute('role'),
    text: [...section.querySelectorAll('div > p')].map((p) => p.textContent).join('\n'),
    controls: [...section.querySelectorAll('menu > button')].map((b) => b.name),
  })));
}

async function seed(page, records, key = storageKey) {
  await page.evaluate(([k, value]) => localStorage.setItem(k, JSON.stringify(value)), [key, records]);
  await page.reload();
}

function sendEnabled(page) {
  return page.waitForFunction((s) => !document.querySelector(s).disabled, sendButton);
}

async function sendAndWait(page, text) {
  await page.fill(box, text);
  await page.click(sendButton);
  await sendEnabled(page);
}

// Waits until the reply under way shows `text` at its start.
function replyShows(page, text) {
  return page.waitForFunction((want) => {
    const bubbles = document.querySelectorAll('article > section > div');
    return bubbles.length > 0 && bubbles[bubbles.length - 1].textContent.startsWith(want);
  }, text);
}

async function lastTurns(mock) {
  const requests = await mock.requests();
  assert.ok(requests.length > 0, 'the stand-in model received no request');
  return requests.at(-1).body.contents.map((turn) => [turn.role, turn.parts.map((p) => p.text).join('')]);
}

// How often the stand-in has seen a client close a reply stream early.
function closedStreams(mock) {
  return (mock.child.output.match(/^stream closed by the client after \d+ events$/gm) || []).length;
}

describe('chat page controls', () => {
  let mock;
  let service;
  let browser;
  let context;
  let page;

  let stack;
  before(async () => {
    stack = await startStack('controls', [tutor, coach], { BRINMOOR_CANCEL_ON_DISCONNECT: '1' });
    ({ mock, service, browser } = stack);
  });

  after(() => stack?.stop());

  beforeEach(async () => {
    context = await browser.newContext();
    page = await context.newPage();
    await page.goto(`${service.base}/tutor`);
  });

  afterEach(async () => {
    await context.close();
  });

  it('stops a reply from the keyboard: the text so far and a grey note stay, the model stream closes',
    testTimeout, async () => {
      assert.equal(await page.isVisible(stopButton), false, 'Stop shows only while a reply is under way');
      const closedBefore = closedStreams(mock);
      const message = '讲个长故事\n#mock chunks=600 delay=100';
      await page.fill(box, message);
      await page.click(sendButton);
      await replyShows(page, 'c1p1 c2p1 ');
      assert.equal(await page.getByRole('button', { name: '停止' }).isVisible(), true);

      await page.focus(stopButton);
      await page.keyboard.press('Enter');
      await sendEnabled(page);
      assert.equal(await page.isVisible(stopButton), false);

      const stored = await storedRecords(page);
      assert.equal(stored.length, 3, JSON.stringify(stored));
      assert.deepEqual(stored[0], { role: 'user', content: message });
      assert.equal(stored[1].role, 'model');
      assert.match(stored[1].content, /^c1p1 c2p1( c\d+p1)*$/);
      assert.deepEqual(stored[2], { role: 'system', content: stoppedNote });
      // The service noticed the browser leaving and stopped reading the model.
      await mock.child.waitFor('a closed stream', () => closedStreams(mock) > closedBefore, 30000);

      await page.reload();
      const shown = await shownRecords(page);
      assert.deepEqual(shown.map((r) => [r.role, r.text]), stored.map((r) => [r.role, r.content]));
      assert.equal(await page.$eval(`${lastRecord} > div`, (d) => getComputedStyle(d).backgroundColor),
        'rgb(211, 211, 211)', 'the note is grey');

      // Send is usable at once.
      await sendAndWait(page, '再来\n#mock text=ok');
      assert.deepEqual((await storedRecords(page)).slice(3), [
        { role: 'user', content: '再来\n#mock text=ok' }, { role: 'model', content: 'ok' },
      ]);
    });

  it('tries again without the last reply after a whole reply, a stop and a failure', testTimeout, async () => {
    const earlier = [{ role: 'user', content: '早先的问题' }, { role: 'model', content: '早先的回答' }];
    const cases = [
      {
        name: 'whole', message: '报时\n#mock chunks=1 stamp',
        before: (records) => records.length === 2 && records[1].role === 'model',
      },
      {
        name: 'stopped', message: '慢慢说\n#mock chunks=8 delay=300', stop: true,
        before: (records) => records.at(-1).content === stoppedNote,
      },
      {
        name: 'failed', message: '出错\n#mock status=404',
        before: (records) => records.length === 2 && records[1].role === 'system',
      },
    ];
    for (const c of cases) {
      await seed(page, earlier);
      await page.fill(box, c.message);
      await page.click(sendButton);
      if (c.stop) {
        await replyShows(page, 'c1p1 ');
        await page.click(stopButton);
      }
      await sendEnabled(page);
      const first = (await storedRecords(page)).slice(2);
      assert.ok(c.before(first), `${c.name}: ${JSON.stringify(first)}`);
      const shown = await shownRecords(page);
      assert.deepEqual(shown.at(-1).controls.includes('retry'), true, c.name);
      assert.equal(shown.filter((r) => r.controls.includes('retry')).length, 1, c.name);

      const posted = page.waitForRequest((req) => req.method() === 'POST');
      await page.getByRole('button', { name: '重试' }).click();
      const body = (await posted).postDataJSON();
      await sendEnabled(page);
      assert.deepEqual(body, [...earlier, { role: 'user', content: c.message }], c.name);
      assert.deepEqual(await lastTurns(mock), [
        ['user', openingPrompt], ['user', earlier[0].content], ['model', earlier[1].content], ['user', c.message],
      ], c.name);

      const again = await storedRecords(page);
      assert.deepEqual(again.slice(0, 3), [...earlier, { role: 'user', content: c.message }], c.name);
      const replies = again.slice(3);
      if (c.name === 'failed') {
        assert.deepEqual(replies, first.slice(1), c.name);
      } else {
        assert.equal(replies.length, 1, `${c.name}: ${JSON.stringify(replies)}`);
        assert.equal(replies[0].role, 'model', c.name);
        if (c.name === 'whole') assert.notEqual(replies[0].content, first[1].content, 'a new reply');
        if (c.name === 'stopped') assert.equal(replies[0].content, 'c1p1 c2p1 c3p1 c4p1 c5p1 c6p1 c7p1 c8p1');
      }
    }
  });

  it('copies a reply\'s exact text, and selects it where the clipboard cannot be used', testTimeout, async () => {
    const reply = '**粗体** 与 `代码`\n\n- 第一\n- 第二';
    const records = [{ role: 'user', content: '复制这个' }, { role: 'model', content: reply }];
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: service.base });
    await seed(page, records);
    const copy = page.locator(`${lastRecord} menu > button[name="copy"]`);
    assert.equal(await copy.textContent(), '复制');
    await copy.click();
    await page.waitForFunction((s) => document.querySelector(s).textContent === '已复制',
      `${lastRecord} menu > button[name="copy"]`);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), reply);
    assert.equal(await copy.getAttribute('type'), 'button');

    // Without the Clipboard API (plain http away from this machine) the text is selected.
    const plain = await browser.newContext();
    try {
      await plain.addInitScript(() => Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined }));
      const other = await plain.newPage();
      await other.goto(`${service.base}/tutor`);
      await seed(other, records);
      await other.click(`${lastRecord} menu > button[name="copy"]`);
      assert.equal(await other.textContent(`${lastRecord} menu > button[name="copy"]`), '已选中，请按 Ctrl+C 复制');
      // The whole bubble, as shown: each line its own paragraph.
      const selected = await other.$eval(`${lastRecord} > div`, (bubble) => {
        const range = window.getSelection().getRangeAt(0);
        return {
          whole: range.startContainer === bubble && range.startOffset === 0 && range.endContainer === bubble &&
            range.endOffset === bubble.childNodes.length,
          text: window.getSelection().toString(),
        };
      });
      assert.ok(selected.whole, 'the selection is not the message');
      assert.deepEqual(selected.text.split('\n').filter((line) => line !== ''), reply.split('\n').filter((l) => l !== ''));
    } finally {
      await plain.close();
    }
  });

  it('keeps the view where the person scrolled up to while a reply streams', testTimeout, async () => {
    const earlier = [];
    for (let i = 0; i < 12; i++) {
      earlier.push({ role: 'user', content: `问题 ${i}` }, { role: 'model', content: `回答 ${i}\n第二行\n第三行` });
    }
    await seed(page, earlier);
    const view = () => page.$eval('article', (a) => ({
      top: a.scrollTop, fromBottom: a.scrollHeight - a.scrollTop - a.clientHeight,
    }));
    assert.ok((await view()).fromBottom <= 4, 'a page opens at the bottom');
    await page.fill(box, '长回答\n#mock chunks=400 parts=6 delay=60');
    await page.click(sendButton);
    await replyShows(page, 'c1p1 ');
    await page.$eval('article', (a) => { a.scrollTop = 100; });
    await replyShows(page, 'c1p1 c1p2 c1p3 c1p4 c1p5 c1p6 c2p1 c2p2 c2p3 c2p4 c2p5 c2p6 c3p1');
    await replyShows(page, 'c1p1 c1p2 c1p3 c1p4 c1p5 c1p6 c2p1 c2p2 c2p3 c2p4 c2p5 c2p6 c3p1 c3p2 c3p3 c3p4 c3p5 c3p6 c4p1');
    assert.equal((await view()).top, 100, 'the view stays where it was put');

    // Back at the bottom, the view follows the reply again as it grows.
    await page.$eval('article', (a) => { a.scrollTop = a.scrollHeight; });
    const height = await page.$eval('article', (a) => a.scrollHeight);
    await page.waitForFunction((h) => document.querySelector('article').scrollHeight > h + 40, height);
    assert.ok((await view()).fromBottom <= 4, JSON.stringify(await view()));
    await page.click(stopButton);
    await sendEnabled(page);
  });

  it('marks a reply cut by a reload as incomplete when the page loads again', testTimeout, async () => {
    const message = '说到一半\n#mock chunks=600 delay=100';
    await page.fill(box, message);
    await page.click(sendButton);
    await replyShows(page, 'c1p1 c2p1 ');
    await page.reload();
    const stored = await storedRecords(page);
    assert.equal(stored.length, 3, JSON.stringify(stored));
    assert.equal(stored[1].role, 'model');
    assert.match(stored[1].content, /^c1p1 c2p1( c\d+p1)*$/);
    assert.deepEqual(stored[2], { role: 'system', content: incomplete });
    assert.deepEqual((await shownRecords(page)).map((r) => [r.role, r.text]), stored.map((r) => [r.role, r.content]));
  });

  it('shows an English agent\'s page without Chinese, and a Chinese one as saved', testTimeout, async () => {
    await page.goto(`${service.base}/coach`);
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.deepEqual(await page.$$eval('footer menu button', (bs) => bs.map((b) => b.textContent)),
      ['Clear (C)', 'Send (S)', 'Stop']);
    await sendAndWait(page, 'Hello\n#mock status=404');
    await page.fill(box, 'Slow\n#mock chunks=600 delay=100');
    await page.click(sendButton);
    await replyShows(page, 'c1p1 ');
    await page.click(stopButton);
    await sendEnabled(page);
    assert.deepEqual((await storedRecords(page, 'messages.coach')).filter((r) => r.role === 'system'), [
      { role: 'system', content: 'The model\'s reply failed (404): the model was not found' },
      { role: 'system', content: 'Stopped' },
    ]);
    const html = await page.content();
    assert.doesNotMatch(html, chinese, 'Chinese on the English page');
    assert.doesNotMatch(await page.innerText('body'), chinese);

    // A Chinese agent's page is the saved page, byte for byte.
    const answer = await fetch(`${service.base}/tutor`);
    const want = await readFile(path.join(repoRoot, 'tests/unit/server/pages/agent-zh.html'));
    assert.ok(Buffer.from(await answer.arrayBuffer()).equals(want), 'the Chinese page differs from the saved one');
  });
});

describe('chat page language and limits from the environment', () => {
  let service;
  let browser;

  let stack;
  before(async () => {
    stack = await startStack('controls-env', [tutor, coach],
      { BRINMOOR_PAGE_LANGUAGE: 'en', BRINMOOR_CLIENT_RATE: '1' });
    ({ service, browser } = stack);
  });

  after(() => stack?.stop());

  it('shows the home page and agents without a language in BRINMOOR_PAGE_LANGUAGE', testTimeout, async () => {
    const page = await browser.newPage();
    await page.goto(`${service.base}/`);
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await page.title(), 'Choose an AI agent to start chatting');
    assert.deepEqual(await page.$$eval('.container a', (as) => as.map((a) => a.textContent)),
      ['Start chatting', 'Start chatting']);
    await page.goto(`${service.base}/tutor`);
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await page.textContent(sendButton), 'Send (S)');
    await page.close();
  });

  it('names the wait of a 429 answer from its Retry-After', testTimeout, async () => {
    const page = await browser.newPage();
    await page.goto(`${service.base}/tutor`);
    await sendAndWait(page, '第一条\n#mock text=ok');
    const answer = page.waitForResponse((res) => res.url().endsWith('/tutor/chat'));
    await sendAndWait(page, '第二条\n#mock text=ok');
    const refused = await answer;
    assert.equal(refused.status(), 429);
    const wait = refused.headers()['retry-after'];
    assert.match(wait, /^\d+$/);
    assert.deepEqual((await storedRecords(page)).at(-1), {
      role: 'system', content: `Request failed (HTTP 429): too many requests. Try again in ${wait} seconds.`,
    });
    await page.close();
  });
});
