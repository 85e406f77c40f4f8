// What the browser tests stand on: the real service binary started against
// the stand-in model on loopback, an agents folder made for the test, and
// Debian's chromium driven by playwright-core.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtemp, mkdir, readFile, rm, writeFile, copyFile } from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const serviceBin = path.resolve(repoRoot, process.env.BRINMOOR_BIN || 'build/brinmoor');
export const mockBin = path.resolve(repoRoot, process.env.MOCK_GEMINI_BIN || 'build/mock-gemini');
export const screenshotDir = path.resolve(repoRoot, process.env.SCREENSHOT_DIR || 'build/screenshots');

// Without the resolver rule chromium still reaches for outside hosts at start.
const chromiumArgs = [
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-quic',
  '--no-proxy-server',
  '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1',
];

export async function makeTempDir(prefix) {
  return mkdtemp(path.join(os.tmpdir(), `brinmoor-${prefix}-`));
}

// A child process whose output is kept for the failure report.
class Child {
  constructor(name, bin, args, env) {
    this.name = name;
    this.output = '';
    this.proc = spawn(bin, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = once(this.proc, 'exit');
    for (const stream of [this.proc.stdout, this.proc.stderr]) {
      stream.setEncoding('utf8');
      stream.on('data', (text) => { this.output += text; });
    }
  }

  running() {
    return this.proc.exitCode === null && this.proc.signalCode === null;
  }

  async stop() {
    if (this.running()) {
      this.proc.kill('SIGTERM');
      const killer = setTimeout(() => this.proc.kill('SIGKILL'), 3000);
      await this.exited;
      clearTimeout(killer);
    }
  }

  // Waits until `ready` holds, failing early when the process has ended.
  async waitFor(what, ready, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const value = await ready();
      if (value) return value;
      if (!this.running()) throw new Error(`${this.name} exited before ${what}:\n${this.output}`);
      if (Date.now() > deadline) throw new Error(`${this.name}: no ${what} within ${timeoutMs} ms:\n${this.output}`);
      await sleep(50);
    }
  }
}

// The stand-in model, recording every request it receives.
export async function startMock(dir) {
  const recordPath = path.join(dir, 'mock-record.ndjson');
  const child = new Child('mock-gemini', mockBin, ['--listen', '127.0.0.1:0', '--record', recordPath], {});
  const port = await child.waitFor('its address', () => {
    const m = /^listening on 127\.0\.0\.1:(\d+)$/m.exec(child.output);
    return m && Number(m[1]);
  });
  return {
    port,
    child,
    stop: () => child.stop(),
    // Every request received so far, parsed.
    async requests() {
      let text = '';
      try {
        text = await readFile(recordPath, 'utf8');
      } catch (err) {
        if (err.code !== 'ENOENT') throw err;
      }
      return text.split('\n').filter((line) => line !== '').map((line) => JSON.parse(line));
    },
  };
}

export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

// Writes one folder per agent: agent.json from the record, and avatar.webp
// when `avatar` names an example agent whose picture to borrow.
export async function writeAgents(dir, agents) {
  await mkdir(dir, { recursive: true });
  for (const agent of agents) {
    const agentDir = path.join(dir, agent.id);
    await mkdir(agentDir);
    const { avatar, ...definition } = agent;
    await writeFile(path.join(agentDir, 'agent.json'), JSON.stringify(definition));
    await writeFile(path.join(agentDir, 'initial_prompt.txt'), `你好，${agent.name}！`);
    await writeFile(path.join(agentDir, 'system_prompt.txt'), '你是一个测试用的聊天机器人。');
    if (avatar) {
      await copyFile(path.join(repoRoot, 'examples/agents', avatar, 'avatar.webp'), path.join(agentDir, 'avatar.webp'));
    }
  }
}

async function answers(url) {
  return new Promise((resolve) => {
    const req = http.get(url, (res) => {
      res.resume();
      resolve(true);
    });
    req.on('error', () => resolve(false));
    req.setTimeout(1000, () => req.destroy());
  });
}

// The service on a loopback port of its own, talking to the stand-in model.
// `port` reuses an address (to restart the service in place); `env` adds
// settings.
export async function startService({ dir, agentsDir, mockPort, port, env = {} }) {
  const listenPort = port || (await freePort());
  const child = new Child('brinmoor', serviceBin, [
    '-listen', `127.0.0.1:${listenPort}`,
    '-agents', agentsDir,
    '-msglog', path.join(dir, 'audit'),
    '-level', 'inf',
  ], {
    GOOGLE_AI_KEY: 'test-key',
    GOOGLE_AI_BASE_URL: `http://127.0.0.1:${mockPort}`,
    ...env,
  });
  const base = `http://127.0.0.1:${listenPort}`;
  await child.waitFor('an answer on /', () => answers(`${base}/`));
  return { base, port: listenPort, child, stop: () => child.stop() };
}

// One browser for a test file; each test takes a fresh context (empty local
// storage). playwright gives every launch a fresh temporary user-data dir.
export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: chromiumArgs,
  });
}

// What most test files start: a temporary folder with `agents`, the stand-in
// model, the service with `env`, and one browser; stop() ends them all.
export async function startStack(prefix, agents, env = {}) {
  const dir = await makeTempDir(prefix);
  await writeAgents(path.join(dir, 'agents'), agents);
  const mock = await startMock(dir);
  const service = await startService({ dir, agentsDir: path.join(dir, 'agents'), mockPort: mock.port, env });
  const browser = await launchBrowser();
  await mkdir(screenshotDir, { recursive: true });
  const stop = async () => {
    await browser.close();
    await service.stop();
    await mock.stop();
    await removeDir(dir);
  };
  return { dir, mock, service, browser, stop };
}

// A relay in front of the service that hands the chat answer to the browser
// in pieces cut inside a multi-byte character, each piece in its own write
// some time apart, so that the page reads them as separate blocks.
export async function startSplittingRelay(targetPort) {
  const relay = { splits: 0 };
  const server = http.createServer((req, res) => {
    const upstream = http.request({
      host: '127.0.0.1', port: targetPort, method: req.method, path: req.url, headers: req.headers,
    }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      if (!(req.method === 'POST' && req.url.endsWith('/chat'))) {
        answer.pipe(res);
        return;
      }
      let chain = Promise.resolve();
      answer.on('data', (block) => {
        chain = chain.then(async () => {
          // Cut right after the first lead byte of a multi-byte character.
          const lead = block.findIndex((byte) => byte >= 0xc0);
          if (lead >= 0 && lead + 1 < block.length) {
            relay.splits++;
            res.write(block.subarray(0, lead + 1));
            await sleep(150);
            res.write(block.subarray(lead + 1));
          } else {
            res.write(block);
          }
          await sleep(150);
        });
      });
      answer.on('end', () => chain.then(() => res.end()));
    });
    upstream.on('error', () => res.destroy());
    req.pipe(upstream);
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  relay.base = `http://127.0.0.1:${server.address().port}`;
  relay.stop = async () => {
    server.closeAllConnections();
    server.close();
  };
  return relay;
}

export async function removeDir(dir) {
  await rm(dir, { recursive: true, force: true });
}

// A percent-encoded value for a "#mock" directive word.
export function directiveText(text) {
  return encodeURIComponent(text);
}
