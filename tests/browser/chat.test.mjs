// The agent chat page in a real browser, against the real service and the
// stand-in model.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, afterEach, before, beforeEach, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';


import {
  directiveText, launchBrowser, makeTempDir, removeDir, screenshotDir, startMock, startService, startSplittingRelay, startStack, writeAgents,
} from './lib/harness.mjs';

const tutor = {
  id: 'tutor',
  name: '林老师',
  desc: '耐心的家教老师',
  footer: '示例 Agent · <a href="/">换一位</a>',
  primaryColor: '#3f7d4e',
  secondaryColor: '#8cc79a',
  accentColor: '#f2a83b',
  avatar: 'patient-tutor',
};
const other = { id: 'other', name: '另一位', desc: '不是林老师' };
const openingPrompt = `你好，${tutor.name}！`;
const placeholder = '对方正在输入...';
const storageKey = 'messages.tutor';
const box = 'textarea[name="chat-box"]';
const sendButton = 'button[name="send"]';
const clearButton = 'button[name="clear"]';
const testTimeout = { timeout: 30000 };

// The page as the user sees it: one entry per record of the conversation area.
function shownRecords(page) {
  return page.$$eval('article > section', (sections) => sections.map((section) => ({
    role: section.getAttribute('role'),
    avatar: section.querySelector('img').getAttribute('src'),
    lines: [...section.querySelectorAll('div > p')].map((p) => p.textContent),
  })));
}

function storedRecords(page) {
  return page.evaluate((key) => JSON.parse(localStorage.getItem(key)), storageKey);
}

async function seed(page, records) {
  await page.evaluate(([key, value]) => localStorage.setItem(key, JSON.stringify(value)), [storageKey, records]);
  await page.reload();
}

// Sends `text` with the button and waits until the exchange has ended.
async function sendAndWait(page, text) {
  await page.fill(box, text);
  await page.click(sendButton);
  await page.waitForFunction((s) => !document.querySelector(s).disabled, sendButton);
}

function waitForLastShown(page, text) {
  return page.waitForFunction((want) => {
    const bubbles = document.querySelectorAll('article > section > div');
    return bubbles.length > 0 && bubbles[bubbles.length - 1].textContent === want;
  }, text);
}

// The turns the model was sent in the latest request, as [role, text] pairs.
async function lastTurns(mock) {
  const requests = await mock.requests();
  assert.ok(requests.length > 0, 'the stand-in model received no request');
  return requests.at(-1).body.contents.map((turn) => [turn.role, turn.parts.map((p) => p.text).join('')]);
}

describe('agent chat page', () => {
  let mock;
  let service;
  let browser;
  let context;
  let page;

  let stack;
  before(async () => {
    stack = await startStack('chat', [tutor, other]);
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

  it('is the agent\'s document, with an empty conversation on a first visit', testTimeout, async () => {
    assert.equal(await page.title(), tutor.name);
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
    const head = await page.$$eval('head > *', (els) => els.map((el) =>
      [el.tagName.toLowerCase(), ...[...el.attributes].map((a) => `${a.name}=${a.value}`)].join(' ')));
    assert.deepEqual(head, [
      'meta charset=utf-8',
      'meta name=viewport content=width=device-width, initial-scale=1',
      'meta name=renderer content=webkit',
      'meta http-equiv=X-UA-Compatible content=IE=edge',
      'meta http-equiv=Cache-Control content=no-siteapp',
      'link rel=icon type=image/webp href=/tutor/avatar.webp',
      'title',
      'style',
    ]);

    assert.equal(await page.getAttribute('header > img', 'src'), '/tutor/avatar.webp');
    assert.equal(await page.getAttribute('header > img', 'alt'), '头像');
    assert.equal(await page.textContent('header nav h1'), tutor.name);
    assert.equal(await page.textContent('header nav b'), tutor.desc);
    assert.deepEqual(await page.$$eval('header aside button', (bs) => bs.map((b) => b.textContent)), ['_', '□', '×']);
    assert.equal(await page.inputValue(box), '');
    assert.equal(await page.getAttribute(box, 'placeholder'), null);
    assert.deepEqual(await page.$$eval('footer menu > div > button', (bs) => bs.map((b) => [b.name, b.textContent])),
      [['clear', '清除 (C)'], ['send', '发送 (S)']]);
    assert.equal(await page.innerHTML('div.copy'),
      `${tutor.footer}<br><p>以上内容为 AI 生成，请注意辨别。<br>` +
      '为了安全和审计需要，我们可能记录您与 AI 的对话内容和您的 IP 地址。请勿向 AI 分享敏感信息。</p>');
    assert.equal(await page.$eval('template#chat-record', (t) => t.innerHTML), '<section><img><div></div></section>');

    const colours = await page.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      return ['--color-primary', '--color-secondary', '--color-accent'].map((v) => root.getPropertyValue(v).trim());
    });
    assert.deepEqual(colours, [tutor.primaryColor, tutor.secondaryColor, tutor.accentColor]);

    assert.equal(await page.innerHTML('article'), '');
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), storageKey), null);
    assert.equal(await page.isEnabled(sendButton), true);

    // Only "×" leaves the page.
    await page.click('header aside button:nth-child(1)');
    await page.click('header aside button:nth-child(2)');
    assert.equal(page.url(), `${service.base}/tutor`);
    await page.click('header aside button:nth-child(3)');
    await page.waitForURL(`${service.base}/`);
  });

  it('shows the placeholder, then the pieces as they stream, then the trimmed reply; a reload shows it again',
    testTimeout, async () => {
      const consoleTexts = [];
      page.on('console', (msg) => consoleTexts.push(msg.text()));
      const typed = '  你好\n\n  #mock chunks=3 firstdelay=1500 delay=700 \n\n';
      const message = '你好\n\n  #mock chunks=3 firstdelay=1500 delay=700';

      await page.fill(box, typed);
      await page.click(sendButton);
      assert.equal(await page.inputValue(box), '');
      assert.equal(await page.isDisabled(sendButton), true);
      assert.deepEqual(await shownRecords(page), [
        { role: 'user', avatar: '/assets/avatar-user.webp', lines: ['你好', '', '  #mock chunks=3 firstdelay=1500 delay=700'] },
        { role: 'model', avatar: '/tutor/avatar.webp', lines: [placeholder] },
      ]);
      // The placeholder is on screen only: the stored list is the one being posted.
      assert.deepEqual((await storedRecords(page))[0], { role: 'user', content: message });
      assert.notDeepEqual((await storedRecords(page)).at(-1), { role: 'model', content: placeholder });

      for (const shown of ['c1p1 ', 'c1p1 c2p1 ']) {
        await waitForLastShown(page, shown);
        assert.equal(await page.isDisabled(sendButton), true, `button during "${shown}"`);
        assert.deepEqual((await storedRecords(page)).at(-1), { role: 'model', content: shown });
      }
      await page.waitForFunction((s) => !document.querySelector(s).disabled, sendButton);
      const conversation = [
        { role: 'user', content: message },
        { role: 'model', content: 'c1p1 c2p1 c3p1' },
      ];
      assert.deepEqual(await storedRecords(page), conversation);
      const shownAtEnd = await shownRecords(page);
      assert.deepEqual(shownAtEnd.at(-1).lines, ['c1p1 c2p1 c3p1']);

      assert.deepEqual(await lastTurns(mock), [['user', openingPrompt], ['user', message]]);
      assert.equal(consoleTexts.filter((t) => t.startsWith('EventStream Data')).length, 4, consoleTexts.join('\n'));
      assert.ok(consoleTexts.includes('Full text c1p1 c2p1 c3p1'), consoleTexts.join('\n'));

      await page.reload();
      assert.deepEqual(await shownRecords(page), shownAtEnd);
      assert.deepEqual(await storedRecords(page), conversation);
    });

  it('clears the conversation, and a reply under way stores nothing after Clear', testTimeout, async () => {
    await seed(page, [{ role: 'user', content: '旧问题' }, { role: 'model', content: '旧回答' }]);
    assert.equal((await shownRecords(page)).length, 2);
    await page.click(clearButton);
    assert.deepEqual(await shownRecords(page), []);
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), storageKey), '[]');

    // Before the answer's head, and after its first pieces.
    const cases = [
      { text: '新问题\n#mock text=ok firstdelay=1500', clearWhenShown: placeholder },
      { text: '长回答\n#mock chunks=6 delay=500', clearWhenShown: 'c1p1 c2p1 ' },
    ];
    for (const c of cases) {
      await page.fill(box, c.text);
      await page.click(sendButton);
      await waitForLastShown(page, c.clearWhenShown);
      await page.click(clearButton);
      assert.deepEqual(await shownRecords(page), [], c.text);
      await page.waitForFunction((s) => !document.querySelector(s).disabled, sendButton);
      assert.deepEqual(await storedRecords(page), [], c.text);
      assert.deepEqual(await shownRecords(page), [], c.text);
    }

    // The next message starts a conversation of its own.
    await sendAndWait(page, '再来\n#mock text=again');
    assert.deepEqual(await storedRecords(page), [
      { role: 'user', content: '再来\n#mock text=again' }, { role: 'model', content: 'again' },
    ]);
  });

  it('sends with Ctrl+Enter, Meta+Enter and Alt+s only, and not while an exchange runs', testTimeout, async () => {
    const cases = [
      { keys: 'Control+Enter', sends: true },
      { keys: 'Meta+Enter', sends: true },
      { keys: 'Alt+s', sends: true },
      { keys: 'Alt+Shift+S', sends: false },
      { keys: 'Enter', sends: false, lineBreak: true },
      { keys: 'Shift+Enter', sends: false, lineBreak: true },
    ];
    for (const c of cases) {
      await page.click(clearButton);
      const text = `按键 ${c.keys}\n#mock text=ok`;
      await page.fill(box, text);
      await page.press(box, c.keys);
      if (c.sends) {
        await page.waitForFunction((s) => !document.querySelector(s).disabled, sendButton);
        assert.deepEqual(await storedRecords(page), [
          { role: 'user', content: text }, { role: 'model', content: 'ok' },
        ], c.keys);
        assert.equal(await page.inputValue(box), '', c.keys);
      } else {
        await sleep(300);
        assert.deepEqual(await storedRecords(page), [], c.keys);
        const left = await page.inputValue(box);
        assert.ok(left.startsWith(text), `${c.keys}: the text box holds ${JSON.stringify(left)}`);
        assert.equal(left.slice(text.length).includes('\n'), Boolean(c.lineBreak), c.keys);
      }
    }

    await page.click(clearButton);
    await page.fill(box, '慢\n#mock text=slow firstdelay=1500');
    await page.press(box, 'Control+Enter');
    assert.equal(await page.isDisabled(sendButton), true);
    await page.fill(box, '第二条');
    for (const keys of ['Control+Enter', 'Meta+Enter', 'Alt+s']) await page.press(box, keys);
    await page.waitForFunction((s) => !document.querySelector(s).disabled, sendButton);
    assert.deepEqual(await storedRecords(page), [
      { role: 'user', content: '慢\n#mock text=slow firstdelay=1500' }, { role: 'model', content: 'slow' },
    ]);
    assert.equal(await page.inputValue(box), '第二条');
  });

  it('does nothing for an empty or blank message', testTimeout, async () => {
    const posted = [];
    page.on('request', (req) => { if (req.method() === 'POST') posted.push(req.url()); });
    for (const text of ['', ' ', ' \n\t\n ', '\u3000\u00a0']) {
      await page.fill(box, text);
      await page.click(sendButton);
      await sleep(200);
      assert.equal(await page.inputValue(box), text);
      assert.equal(await page.isEnabled(sendButton), true);
      assert.equal(await page.evaluate((key) => localStorage.getItem(key), storageKey), null);
      assert.deepEqual(await shownRecords(page), []);
    }
    assert.deepEqual(posted, []);
  });

  it('shows "system" records in red and never posts them', testTimeout, async () => {
    const earlier = [
      { role: 'user', content: '问题一' },
      { role: 'model', content: '回答一' },
      { role: 'system', content: '网络错误：TypeError: Failed to fetch' },
      { role: 'user', content: '问题二' },
      { role: 'model', content: '半截回' },
      { role: 'system', content: '网络错误：TypeError: network error' },
    ];
    await seed(page, earlier);
    assert.deepEqual((await shownRecords(page)).map((r) => [r.role, r.avatar]), [
      ['user', '/assets/avatar-user.webp'],
      ['model', '/tutor/avatar.webp'],
      ['system', '/assets/avatar-system.webp'],
      ['user', '/assets/avatar-user.webp'],
      ['model', '/tutor/avatar.webp'],
      ['system', '/assets/avatar-system.webp'],
    ]);
    const look = await page.$$eval('article > section[role="system"] > div', (divs) =>
      divs.map((d) => [getComputedStyle(d).backgroundColor, getComputedStyle(d).color]));
    assert.deepEqual(look, [['rgb(186, 25, 25)', 'rgb(255, 255, 255)'], ['rgb(186, 25, 25)', 'rgb(255, 255, 255)']]);

    const message = '问题三\n#mock text=ok';
    const request = page.waitForRequest((req) => req.method() === 'POST');
    await sendAndWait(page, message);
    const chat = await request;
    assert.equal(chat.url(), `${service.base}/tutor/chat`);
    assert.equal(chat.headers()['content-type'], 'application/json');
    const withoutSystem = earlier.filter((r) => r.role !== 'system');
    assert.deepEqual(chat.postDataJSON(), [...withoutSystem, { role: 'user', content: message }]);
    assert.deepEqual(await lastTurns(mock), [
      ['user', openingPrompt],
      ...withoutSystem.map((r) => [r.role, r.content]),
      ['user', message],
    ]);
    assert.deepEqual(await storedRecords(page), [
      ...earlier, { role: 'user', content: message }, { role: 'model', content: 'ok' },
    ]);
  });

  it('shows markup in messages as text', testTimeout, async () => {
    const typed = '<b>粗体</b> & <img src=x onerror="window.injected=1">';
    const reply = '<i>斜体</i> &amp; <script>window.injected=2</script>\n<img src=y onerror="window.injected=3">';
    await sendAndWait(page, `${typed}\n#mock text=${directiveText(reply)}`);
    const shown = await shownRecords(page);
    assert.deepEqual(shown.map((r) => r.lines), [[typed, `#mock text=${directiveText(reply)}`], reply.split('\n')]);
    assert.equal(await page.$$eval('article b, article i, article script', (els) => els.length), 0);
    assert.equal(await page.$$eval('article img', (els) => els.length), 2);
    await page.reload();
    assert.deepEqual((await shownRecords(page)).map((r) => r.lines), shown.map((r) => r.lines));
    assert.equal(await page.evaluate(() => window.injected), undefined);
  });

  it('shows a character split across two blocks of the answer whole', testTimeout, async () => {
    const relay = await startSplittingRelay(service.port);
    try {
      await page.goto(`${relay.base}/tutor`);
      const reply = '你好，世界！🙂 ünïcödé';
      await sendAndWait(page, `#mock text=${directiveText(reply)}`);
      assert.ok(relay.splits > 0, 'the relay cut no character');
      assert.deepEqual((await storedRecords(page)).at(-1), { role: 'model', content: reply });
      assert.deepEqual((await shownRecords(page)).at(-1).lines, [reply]);
    } finally {
      await relay.stop();
    }
  });

  it('ends a failed reply with a red record after the text that came, never an empty bubble', testTimeout,
    async () => {
      const cases = [
        { directives: '#mock status=404', text: '', notice: '模型回复失败（404）：the model was not found' },
        {
          directives: '#mock status=429', text: '',
          notice: '模型回复失败（429）：the model has too many requests; try again later',
        },
        {
          directives: '#mock status=503', text: '',
          notice: '模型回复失败（503）：the model is unavailable; try again later',
        },
        {
          directives: '#mock blockprompt=SAFETY', text: '',
          notice: '模型回复失败：the model declined to answer this message',
        },
        {
          directives: '#mock chunks=3 finish=SAFETY', text: 'c1p1 c2p1',
          notice: '模型回复失败：the model stopped its reply',
        },
        {
          directives: '#mock chunks=3 cut', text: 'c1p1',
          notice: '模型回复失败：the connection to the model failed',
        },
        {
          directives: '#mock chunks=3 malformed', text: 'c1p1',
          notice: '模型回复失败：the model\'s reply could not be read',
        },
        {
          directives: '#mock chunks=3 errorevent', text: 'c1p1',
          notice: '模型回复失败（503）：the model is unavailable; try again later',
        },
      ];
      for (const c of cases) {
        await page.click(clearButton);
        const message = `问一下\n${c.directives}`;
        await sendAndWait(page, message);
        const want = [
          { role: 'user', content: message },
          ...(c.text === '' ? [] : [{ role: 'model', content: c.text }]),
          { role: 'system', content: c.notice },
        ];
        assert.deepEqual(await storedRecords(page), want, c.directives);
        const shown = await shownRecords(page);
        assert.deepEqual(shown.map((r) => [r.role, r.lines.join('\n')]), want.map((r) => [r.role, r.content]),
          c.directives);
        assert.equal(await page.$eval('article > section:last-child > div', (d) => getComputedStyle(d).backgroundColor),
          'rgb(186, 25, 25)', c.directives);
      }
      await page.screenshot({ path: path.join(screenshotDir, 'chat-failure.png') });
      // "system" records stay out of what is posted next.
      const request = page.waitForRequest((req) => req.method() === 'POST');
      await sendAndWait(page, '好了吗\n#mock text=ok');
      assert.ok((await request).postDataJSON().every((r) => r.role !== 'system'));
    });

  it('shows the service\'s own error answers as red records with their reason', testTimeout, async () => {
    const cases = [
      {
        // A body the service refuses, as another client could send it.
        name: '400',
        route: (route) => route.continue({ headers: { ...route.request().headers(), 'content-type': 'text/plain' } }),
        notice: '请求失败（HTTP 400）：invalid request',
      },
      {
        // The service's own 500 (a model client that cannot be made) cannot
        // be caused from outside, so the browser is handed an answer of that shape.
        name: '500',
        route: (route) => route.fulfill({ status: 500, headers: { 'Content-Type': 'text/event-stream' }, body: '' }),
        notice: '请求失败（HTTP 500）',
      },
    ];
    for (const c of cases) {
      await page.click(clearButton);
      await page.route('**/tutor/chat', c.route);
      const answer = page.waitForResponse((res) => res.url().endsWith('/tutor/chat'));
      await sendAndWait(page, '出错吗');
      assert.equal((await answer).status(), Number(c.name));
      await page.unroute('**/tutor/chat');
      assert.deepEqual(await storedRecords(page), [
        { role: 'user', content: '出错吗' }, { role: 'system', content: c.notice },
      ], c.name);
      assert.deepEqual((await shownRecords(page)).map((r) => [r.role, r.lines]), [
        ['user', ['出错吗']], ['system', [c.notice]],
      ], c.name);
    }
  });

  it('says when a reply is incomplete, or came without any text', testTimeout, async () => {
    const incomplete = '回复不完整：连接在回复结束前中断。';
    const cases = [
      // Bodies that end without the end marker, as a proxy that gives up may end them.
      { body: 'data: {"content":"半句"}\n\n', want: [{ role: 'model', content: '半句' }, { role: 'system', content: incomplete }] },
      { body: '', want: [{ role: 'system', content: incomplete }] },
      // The model's stream ended properly with no text at all.
      { message: '#mock text=%20', want: [{ role: 'system', content: '模型没有给出回复。' }] },
      // Without a single event the service sends its error event.
      { message: '#mock nochunk', want: [{ role: 'system', content: '模型回复失败：the model gave no reply' }] },
    ];
    for (const c of cases) {
      await page.click(clearButton);
      if (c.body !== undefined) {
        await page.route('**/tutor/chat', (route) =>
          route.fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream' }, body: c.body }));
      }
      const message = c.message || '说完';
      await sendAndWait(page, message);
      await page.unroute('**/tutor/chat');
      assert.deepEqual(await storedRecords(page), [{ role: 'user', content: message }, ...c.want],
        JSON.stringify(c));
      assert.deepEqual((await shownRecords(page)).map((r) => r.role), ['user', ...c.want.map((r) => r.role)]);
    }
  });
});

describe('agent chat page, when the service changes under it', () => {
  let dir;
  let mock;
  let browser;
  const running = [];

  before(async () => {
    dir = await makeTempDir('chat-gone');
    await writeAgents(path.join(dir, 'agents'), [tutor]);
    await writeAgents(path.join(dir, 'agents-without-tutor'), [other]);
    mock = await startMock(dir);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    for (const service of running) await service.stop();
    await mock?.stop();
    await removeDir(dir);
  });

  async function openTutor() {
    const service = await startService({ dir, agentsDir: path.join(dir, 'agents'), mockPort: mock.port });
    running.push(service);
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(`${service.base}/tutor`);
    return { service, page };
  }

  it('adds a red "system" record when the service cannot be reached', testTimeout, async () => {
    const { service, page } = await openTutor();
    await service.stop();
    await sendAndWait(page, '有人吗');
    const stored = await storedRecords(page);
    assert.equal(stored.length, 2);
    assert.deepEqual(stored[0], { role: 'user', content: '有人吗' });
    assert.equal(stored[1].role, 'system');
    assert.match(stored[1].content, /^网络错误：TypeError: /);
    assert.deepEqual((await shownRecords(page)).map((r) => [r.role, r.lines]), [
      ['user', ['有人吗']], ['system', [stored[1].content]],
    ]);
    assert.equal(await page.$eval('article > section[role="system"] > div', (d) => getComputedStyle(d).backgroundColor),
      'rgb(186, 25, 25)');
  });

  it('adds a red record with the reason when the agent is gone (404)', testTimeout, async () => {
    const { service, page } = await openTutor();
    await service.stop();
    // The same address now serves an agents folder without this agent.
    running.push(await startService({
      dir, agentsDir: path.join(dir, 'agents-without-tutor'), mockPort: mock.port, port: service.port,
    }));
    const answer = page.waitForResponse((res) => res.url().endsWith('/tutor/chat'));
    await sendAndWait(page, '还在吗');
    assert.equal((await answer).status(), 404);
    const notice = '请求失败（HTTP 404）：agent not found';
    assert.deepEqual(await storedRecords(page), [
      { role: 'user', content: '还在吗' }, { role: 'system', content: notice },
    ]);
    assert.deepEqual((await shownRecords(page)).map((r) => [r.role, r.lines]), [
      ['user', ['还在吗']], ['system', [notice]],
    ]);
  });
});
