// The executable's three stdio MCP modes, driven by the reference MCP client
// over its stdio transport, against a fake control socket served here that
// records each request and answers with the next scripted reply.
//
// Usage: node mcp_sdk_test.mjs <path of mirkel-agent-host>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import process from 'node:process';
import test from 'node:test';

let Client, StdioClientTransport;
try {
  ({ Client } = await import('@modelcontextprotocol/sdk/client/index.js'));
  ({ StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js'));
} catch (e) {
  console.error(`the MCP client is not installed (run scripts/install-deps): ${e.message}`);
  process.exit(1);
}

const exe = process.argv[2];
if (!exe || !fs.existsSync(exe)) {
  console.error('usage: node mcp_sdk_test.mjs <path of mirkel-agent-host>');
  process.exit(2);
}

// A fixed task token, free of anything that looks like a port.
const TOKEN = 'task-token-3f1c0a7e5b';
const REQUEST_TIMEOUT = { timeout: 10_000 };

const BROWSER_TOOLS = [
  'browser_snapshot', 'browser_click', 'browser_type', 'browser_navigate', 'browser_select', 'browser_scroll',
  'browser_submit', 'browser_request_takeover', 'browser_wait', 'browser_get_tabs', 'browser_upload',
  'browser_download',
];

// A Unix socket that answers each connection's request line with the next
// scripted reply line and keeps the request lines it got.
async function fakeControl(replies) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mcp-sdk-'));
  const sock = path.join(dir, 'ctl.sock');
  const requests = [];
  const server = net.createServer(conn => {
    let buf = '';
    conn.setEncoding('utf8');
    conn.on('data', chunk => {
      buf += chunk;
      const lf = buf.indexOf('\n');
      if (lf < 0) return;
      requests.push(buf.slice(0, lf));
      const reply = replies.shift();
      if (reply === undefined) conn.end();
      else conn.end(reply + '\n');
    });
    conn.on('error', () => {});
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(sock, resolve);
  });
  return {
    sock,
    requests,
    async close() {
      await new Promise(resolve => server.close(resolve));
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The whole environment of this process: the client's stdio transport passes
// on only a few variables unless it is given the rest.
function fullEnv(extra, drop = []) {
  const env = { ...process.env, ...extra };
  for (const key of drop) delete env[key];
  return env;
}

// Starts the executable through the client's transport and connects; the
// child's exit status and standard error are kept for the checks at the end.
async function connect(args, env) {
  const transport = new StdioClientTransport({ command: exe, args, env, stderr: 'pipe' });
  let stderr = '';
  transport.stderr.setEncoding('utf8');
  transport.stderr.on('data', chunk => { stderr += chunk; });
  const client = new Client({ name: 'mirkel-mcp-sdk-test', version: '0.1.0' });
  const connecting = client.connect(transport, REQUEST_TIMEOUT);
  // The transport spawns synchronously inside connect(); its child handle is
  // the only way to see the exit status.
  const child = transport._process;
  assert.ok(child, 'the transport started no process');
  const exited = new Promise(resolve => child.once('exit', (code, signal) => resolve({ code, signal })));
  try {
    await connecting;
  } catch (e) {
    e.exited = exited;
    e.stderr = () => stderr;
    throw e;
  }
  return {
    client,
    // Ends standard input; the mode must then exit 0 by itself, silently.
    async close() {
      await client.close();
      const status = await exited;
      assert.deepEqual(status, { code: 0, signal: null }, `exit status; stderr: ${stderr}`);
      assert.equal(stderr, '');
    },
    // After a failed check: the transport ends the child, by signal if need be.
    async dispose() {
      await client.close();
      await exited;
    },
  };
}

// Runs `body` with a connected session and a fake control socket, and never
// leaves either behind.
async function withSession(mode, env, replies, body) {
  const ctl = await fakeControl(replies);
  let session;
  try {
    session = await connect([mode, '--control-sock', ctl.sock], env);
    await body(session, ctl);
  } finally {
    await session?.dispose();
    await ctl.close();
  }
}

test('browser mode: initialize, list the twelve tools, call browser_snapshot', async () => {
  const env = fullEnv({ MIRKEL_BROWSER_TASK_TOKEN: TOKEN }, ['MIRKEL_DESKTOP_CLOUD']);
  const replies = ['{"ok":true,"snapshot":"s"}', '{"error":"blocked","ok":false,"path":"/tmp/secret"}'];
  await withSession('--browser-mcp', env, replies, async ({ client, close }, ctl) => {
    assert.deepEqual(client.getServerVersion(), { name: 'mirkel-browser', version: '0.1.0' });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });

    const { tools } = await client.listTools(undefined, REQUEST_TIMEOUT);
    assert.deepEqual(tools.map(t => t.name), BROWSER_TOOLS);
    for (const t of tools) assert.equal(t.inputSchema.type, 'object', t.name);

    const snap = await client.callTool({ name: 'browser_snapshot', arguments: {} }, undefined, REQUEST_TIMEOUT);
    assert.deepEqual(snap, { content: [{ type: 'text', text: 's' }], isError: false });

    // Keys the control socket does not take are dropped going out; a path is
    // dropped coming back.
    const nav = await client.callTool(
      { name: 'browser_navigate', arguments: { url: 'https://example.test/a', extra: 1 } }, undefined, REQUEST_TIMEOUT);
    assert.deepEqual(nav, { content: [{ type: 'text', text: '{"error":"blocked","ok":false}' }], isError: true });

    // An unknown tool is answered without the control socket.
    const unknown = await client.callTool({ name: 'Browser_click', arguments: { ref: 'e1' } }, undefined, REQUEST_TIMEOUT);
    assert.deepEqual(unknown, { content: [{ type: 'text', text: 'unknown tool' }], isError: true });

    await close();
    assert.deepEqual(ctl.requests.map(r => JSON.parse(r)), [
      { op: 'browser_snapshot', taskToken: TOKEN },
      { op: 'browser_navigate', taskToken: TOKEN, url: 'https://example.test/a' },
    ]);
  });
});

test('output mode: initialize, list publish_output, publish a file', async () => {
  const receipt = '{"fileName":"report.pdf","ok":true,"outputId":"o-1","sizeBytes":1234}';
  const env = fullEnv({ MIRKEL_DESKTOP_CLOUD: '1', MIRKEL_BROWSER_TASK_TOKEN: TOKEN });
  await withSession('--output-mcp', env, [receipt], async ({ client, close }, ctl) => {
    assert.deepEqual(client.getServerVersion(), { name: 'mirkel-result', version: '0.1.0' });

    const { tools } = await client.listTools(undefined, REQUEST_TIMEOUT);
    assert.deepEqual(tools.map(t => t.name), ['publish_output']);
    assert.deepEqual(tools[0].inputSchema.required, ['relativePath']);

    const missing = await client.callTool({ name: 'publish_output', arguments: {} }, undefined, REQUEST_TIMEOUT);
    assert.deepEqual(missing, { content: [{ type: 'text', text: 'relativePath is required' }], isError: true });

    const published = await client.callTool(
      { name: 'publish_output', arguments: { relativePath: 'out/report.pdf' } }, undefined, REQUEST_TIMEOUT);
    assert.deepEqual(published, { content: [{ type: 'text', text: receipt }], isError: false });

    await close();
    assert.deepEqual(ctl.requests.map(r => JSON.parse(r)), [
      { op: 'publish_output', relativePath: 'out/report.pdf', taskToken: TOKEN },
    ]);
  });
});

test('subagent mode: initialize, list the saved profiles, start one', async () => {
  const profiles = [{ name: 'writer', role: ' Writes the docs ' }, { name: 'reviewer', role: 'Reviews' }];
  // A refusal by the session comes wrapped in the host's own acceptance.
  const refusal = '{"ok":true,"result":{"error":"subagent_unavailable","ok":false}}';
  const started = '{"ok":true,"result":{"status":"completed","text":"done"}}';
  const env = fullEnv({ MIRKEL_DESKTOP_CLOUD: '1', MIRKEL_SUBAGENT_PROFILES: JSON.stringify(profiles) });
  await withSession('--subagent-mcp', env, [started, refusal], async ({ client, close }, ctl) => {
    assert.deepEqual(client.getServerVersion(), { name: 'mirkel-subagents', version: '0.1.0' });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });

    const { tools } = await client.listTools(undefined, REQUEST_TIMEOUT);
    assert.deepEqual(tools.map(t => [t.name, t.description]), [
      ['subagent_writer', 'Run the saved  Writes the docs  subagent role.'],
      ['subagent_reviewer', 'Run the saved Reviews subagent role.'],
    ]);
    assert.deepEqual(tools[0].inputSchema.required, ['task']);

    const done = await client.callTool({ name: 'subagent_writer', arguments: { task: 'Write the README' } },
      undefined, REQUEST_TIMEOUT);
    assert.deepEqual(done, { content: [{ type: 'text', text: started }], isError: false });
    const refused = await client.callTool({ name: 'subagent_reviewer', arguments: { task: 'Review it' } },
      undefined, REQUEST_TIMEOUT);
    assert.deepEqual(refused, { content: [{ type: 'text', text: refusal }], isError: false });

    const unknown = await client.callTool({ name: 'subagent_nobody', arguments: { task: 't' } },
      undefined, REQUEST_TIMEOUT);
    assert.deepEqual(unknown, { content: [{ type: 'text', text: 'invalid or unknown subagent' }], isError: true });

    await close();
    // Each start is keyed by the client's own request id, as text.
    const sent = ctl.requests.map(r => JSON.parse(r));
    assert.equal(sent.length, 2);
    for (const r of sent) assert.match(r.toolCallId, /^[0-9]+$/);
    assert.notEqual(sent[0].toolCallId, sent[1].toolCallId);
    assert.deepEqual(sent.map(({ toolCallId, ...rest }) => rest), [
      { agentName: 'writer', op: 'subagent.start', task: 'Write the README' },
      { agentName: 'reviewer', op: 'subagent.start', task: 'Review it' },
    ]);
    assert.deepEqual(Object.keys(JSON.parse(ctl.requests[0])),
      ['agentName', 'op', 'task', 'toolCallId']);
  });
});

test('output mode refuses a client that passes on only its default environment', async () => {
  const ctl = await fakeControl([]);
  try {
    // No env given: the transport passes on only HOME, PATH and the like, so
    // MIRKEL_DESKTOP_CLOUD does not reach the child even when set here.
    const err = await connect(['--output-mcp', '--control-sock', ctl.sock], undefined).then(
      session => session.dispose().then(() => assert.fail('connected without MIRKEL_DESKTOP_CLOUD')), e => e);
    assert.ok(err.exited, `not a start-up failure: ${err}`);
    const status = await err.exited;
    assert.equal(status.code, 1);
    assert.match(err.stderr(), /--output-mcp is available only to a cloud Host/);
    assert.deepEqual(ctl.requests, []);
  } finally {
    await ctl.close();
  }
});
