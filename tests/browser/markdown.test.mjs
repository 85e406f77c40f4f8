// Markdown in the model's messages, for an agent that asks for it: each
// element rendered, nothing of the model's own markup run or loaded; without
// the field the same texts show as written.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { directiveText, screenshotDir, startStack } from './lib/harness.mjs';

const colours = { primaryColor: '#3f7d4e', secondaryColor: '#8cc79a', accentColor: '#f2a83b' };
const writer = { id: 'writer', name: '写手', desc: '用 Markdown 回答', markdown: true, ...colours };
const plain = { id: 'plain', name: '纯文本', desc: '不用 Markdown', ...colours };
const box = 'textarea[name="chat-box"]';
const sendButton = 'button[name="send"]';
const lastBubble = 'article > section:last-child > div';

// Each model text and what its bubble must hold: `tag` elements with these
// texts, `none` elements absent; `check` runs in the page on the bubble.
function cases(probe) {
  const longLine = 'const line = "a long line of code that never wraps but scrolls sideways within its block";';
  return [
    { name: 'paragraphs and emphasis', text: '**粗体** 和 *斜体*\n\n第二段', tag: { strong: ['粗体'], em: ['斜体'], p: ['粗体 和 斜体', '第二段'] } },
    { name: 'lists', text: '- 一\n- 二\n\n1. 甲\n2. 乙', tag: { 'ul > li': ['一', '二'], 'ol > li': ['甲', '乙'] } },
    { name: 'headings', text: '# 标题一\n## 标题二', tag: { h1: ['标题一'], h2: ['标题二'] } },
    { name: 'block quote', text: '> 引用的话', tag: { 'blockquote > p': ['引用的话'] } },
    { name: 'inline code', text: '用 `a < b && c` 比较', tag: { 'p > code': ['a < b && c'] } },
    {
      name: 'code block with a script', text: '```js\n<script>window.injected = 1</script>\n' + longLine + '\n```',
      tag: { 'pre > code': [`<script>window.injected = 1</script>\n${longLine}\n`] }, none: ['script'], code: true,
    },
    {
      name: 'table', text: '| 名 | 值 |\n|---|---|\n| a | 1 |\n| b | 2 |',
      tag: { 'table th': ['名', '值'], 'table td': ['a', '1', 'b', '2'] },
    },
    { name: 'link', text: '看 [这里](https://example.org/page)', tag: { a: ['这里'] }, link: 'https://example.org/page' },
    { name: 'javascript link', text: '[点我](javascript:window.injected=2)', none: ['a'], shows: '[点我](javascript:window.injected=2)' },
    { name: 'data link', text: '[数据](data:text/html,hello)', none: ['a'], shows: '[数据](data:text/html,hello)' },
    { name: 'raw image with onerror', text: `<img src="${probe}/raw.png" onerror="window.injected=3">`, none: ['img'], shows: `<img src="${probe}/raw.png" onerror="window.injected=3">` },
    { name: 'markdown image', text: `![图](${probe}/md.png)`, none: ['img'] },
    { name: 'raw html', text: '<b>粗</b><iframe src="/"></iframe><svg onload="window.injected=4"></svg>', none: ['b', 'iframe', 'svg'], shows: '<b>粗</b><iframe src="/"></iframe><svg onload="window.injected=4"></svg>' },
  ];
}

describe('Markdown in the chat page', () => {
  let dir;
  let mock;
  let service;
  let browser;

  let stack;
  before(async () => {
    stack = await startStack('markdown', [writer, plain]);
    ({ dir, mock, service, browser } = stack);
  });

  after(() => stack?.stop());

  async function openChat(agent) {
    const context = await browser.newContext();
    const page = await context.newPage();
    const requests = [];
    page.on('request', (req) => requests.push(req.url()));
    await page.goto(`${service.base}/${agent}`);
    return { context, page, requests };
  }

  async function reply(page, text) {
    await page.fill(box, `说\n#mock text=${directiveText(text)}`);
    await page.click(sendButton);
    await page.waitForFunction((s) => !document.querySelector(s).disabled, sendButton);
    const stored = await page.evaluate(() => {
      const key = Object.keys(localStorage).find((k) => k.startsWith('messages.'));
      return JSON.parse(localStorage.getItem(key)).at(-1);
    });
    assert.deepEqual(stored, { role: 'model', content: text.trim() });
  }

  it('renders each element, runs nothing and loads no image', { timeout: 120000 }, async () => {
    const { context, page, requests } = await openChat('writer');
    const probe = `${service.base}/probe`;
    for (const c of cases(probe)) {
      await reply(page, c.text);
      const shown = await page.$eval(lastBubble, (bubble, want) => {
        const found = {};
        for (const selector of Object.keys(want.tag || {})) {
          found[selector] = [...bubble.querySelectorAll(selector)].map((el) => el.textContent);
        }
        const absent = (want.none || []).filter((tag) => bubble.querySelector(tag) !== null);
        const links = [...bubble.querySelectorAll('a')].map((a) => [a.getAttribute('href'), a.target, a.rel]);
        const pre = bubble.querySelector('pre');
        return {
          className: bubble.className,
          found, absent, links,
          text: bubble.textContent,
          code: pre && {
            font: getComputedStyle(pre.querySelector('code')).fontFamily,
            whiteSpace: getComputedStyle(pre).whiteSpace,
            overflowX: getComputedStyle(pre).overflowX,
            scrolls: pre.scrollWidth > pre.clientWidth,
            lines: pre.getBoundingClientRect().height,
          },
        };
      }, c);
      assert.equal(shown.className, 'markdown', c.name);
      assert.deepEqual(shown.found, c.tag || {}, c.name);
      assert.deepEqual(shown.absent, [], `${c.name}: elements that must not be there`);
      if (c.link) assert.deepEqual(shown.links, [[c.link, '_blank', 'noopener noreferrer']], c.name);
      if (c.shows) assert.equal(shown.text.trim(), c.shows, `${c.name}: shown as text`);
      if (c.code) {
        assert.match(shown.code.font, /monospace/, c.name);
        assert.equal(shown.code.whiteSpace, 'pre', c.name);
        assert.equal(shown.code.overflowX, 'auto', c.name);
        assert.ok(shown.code.scrolls, `${c.name}: the long line wraps instead of scrolling`);
      }
    }
    await page.reload();
    assert.equal(await page.evaluate(() => window.injected), undefined, 'the model\'s markup ran');
    assert.equal(await page.$$eval('article > section[role="model"] > div img, article script', (els) => els.length), 0);
    assert.deepEqual(requests.filter((url) => url.includes('/probe')), [], 'an image of the model was requested');
    assert.ok(requests.some((url) => url.endsWith('/assets/markdown-it.min.js')));
    assert.ok(requests.some((url) => url.endsWith('/assets/purify.min.js')));

    // One reply with every element, for a look.
    const all = cases(probe).slice(0, 8).map((c) => c.text).join('\n\n');
    await page.evaluate((text) => localStorage.setItem('messages.writer',
      JSON.stringify([{ role: 'user', content: '全部' }, { role: 'model', content: text }])), all);
    await page.setViewportSize({ width: 1280, height: 1400 });
    await page.reload();
    await page.screenshot({ path: path.join(screenshotDir, 'chat-markdown.png') });
    await context.close();
  });

  it('keeps what is shown while a reply streams in', { timeout: 60000 }, async () => {
    const { context, page } = await openChat('writer');
    await reply(page, '**早先的回答**');
    await page.fill(box, '长\n#mock chunks=600 delay=50');
    await page.click(sendButton);
    await page.waitForFunction((s) => document.querySelector(s).textContent.startsWith('c1p1 '), lastBubble);
    // A node the page rebuilt would lose this mark.
    await page.$$eval('article > section', (sections) => sections.forEach((s) => { s.kept = true; }));
    await page.waitForFunction((s) => document.querySelector(s).textContent.startsWith('c1p1 c2p1 c3p1'), lastBubble);
    assert.deepEqual(await page.$$eval('article > section', (sections) => sections.map((s) => s.kept === true)),
      [true, true, true, false]);
    assert.equal(await page.$eval('article > section:nth-child(2) strong', (s) => s.textContent), '早先的回答');
    await page.click('button[name="stop"]');
    await page.waitForFunction((s) => !document.querySelector(s).disabled, sendButton);
    await context.close();
  });

  it('shows the same texts as written for an agent without the field', { timeout: 120000 }, async () => {
    const { context, page, requests } = await openChat('plain');
    for (const c of cases(`${service.base}/probe`)) {
      await reply(page, c.text);
      const lines = await page.$$eval(`${lastBubble} > p`, (ps) => ps.map((p) => p.textContent));
      assert.deepEqual(lines, c.text.split('\n'), c.name);
      assert.equal(await page.$eval(lastBubble, (b) => b.children.length === b.querySelectorAll(':scope > p').length),
        true, c.name);
    }
    assert.equal(await page.evaluate(() => typeof window.markdownit), 'undefined');
    assert.ok(!requests.some((url) => url.includes('/assets/markdown-it') || url.includes('/assets/purify')),
      'the page loaded the renderer');
    assert.deepEqual(requests.filter((url) => url.includes('/probe')), []);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    await context.close();
  });
});
