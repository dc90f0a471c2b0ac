// A browser watching a Lumetra camera live through the hub's live manager, end to end on this
// machine: the fake cloud hands out one live session; the manager harness claims it, starts the
// camera's ingest from a recorder's tap and the session's signalling bridge. The test plays the
// viewer's side of the cloud: it pushes the page's offer and candidates into the fake's signal
// store, gives the page the answer the hub posted there, and ends the session by its cloud status.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const readline = require('node:readline');
const { useBrowser, bounded, WAIT_MS } = require('./harness');

const HARNESS = process.env.CORVANE_LIVE_MANAGER_HARNESS;
const FAKE_CLOUD = path.resolve(__dirname, '..', 'fakes', 'cloud', 'fake_cloud.py');
const SESSION = 'lv-e2e-1';
const STATUS_PATH = '/api/wms/lumetra/sessions/live/status';

const browser = useBrowser(['--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns']);

// A child speaking JSON lines on standard output: its lines in order, and waits for one of them.
function startLines(command, args, env) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ...env } });
  const lines = [];
  const waiters = [];
  let ended = false;
  const wake = () => {
    for (const w of waiters.splice(0)) w();
  };
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(JSON.parse(line));
    wake();
  });
  child.on('exit', () => {
    ended = true;
    wake();
  });
  return {
    lines,
    waitFor(what, match, timeoutMs = WAIT_MS) {
      return bounded(
        what,
        new Promise((resolve, reject) => {
          const look = () => {
            const found = lines.find(match);
            if (found) return resolve(found);
            if (ended) return reject(new Error(`ended before ${what}: ${JSON.stringify(lines)}`));
            waiters.push(look);
          };
          look();
        }),
        timeoutMs
      );
    },
    ended: () => new Promise((resolve) => (ended ? resolve() : child.on('exit', resolve))),
    kill: () => child.kill('SIGKILL'),
  };
}

test('a viewer claimed through the live manager decodes the camera and the session ends cleanly', async (t) => {
  assert.ok(HARNESS, 'CORVANE_LIVE_MANAGER_HARNESS names the harness program');
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'live-manager-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));

  // The fake ends when its standard input closes, so a failed test leaves nothing behind.
  const fake = startLines('/usr/bin/python3', ['-B', FAKE_CLOUD, '--state-dir', home], {});
  t.after(() => fake.kill());
  const ports = await fake.waitFor('the fake cloud', (l) => l.control_port);
  const control = async (method, route, body) => {
    const reply = await fetch(`http://127.0.0.1:${ports.control_port}${route}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    assert.ok(reply.ok, `${method} ${route}: ${reply.status}`);
    return reply.json();
  };
  const statusPosts = async () =>
    (await control('POST', '/control/log/query', { match: { kind: 'http', method: 'POST', path: STATUS_PATH } })).entries.map(
      (e) => JSON.parse(e.body)
    );

  const harness = startLines(HARNESS, [], {
    CORVANE_E2E_CLOUD_BASE: `https://127.0.0.1:${ports.service_port}`,
    CORVANE_E2E_ANON_KEY: ports.anon_key,
    SSL_CERT_FILE: ports.ca_file,
    APPDATA: path.join(home, 'appdata'),
    HOME: home,
    no_proxy: '*',
    NO_PROXY: '*',
  });
  t.after(() => harness.kill());
  const failed = () => harness.lines.find((l) => l.event === 'harness_failed' || l.event === 'diagnostic');
  const ready = await harness.waitFor('the harness', (l) => l.event === 'ready' || l.event === 'harness_failed');
  assert.equal(ready.event, 'ready', JSON.stringify(ready));

  await control('PUT', `/control/live/sessions/${SESSION}`, { session_status: 'active' });
  await control('POST', '/control/routes', {
    method: 'POST',
    path: STATUS_PATH,
    responses: [{ json: { ok: true } }],
  });
  await control('POST', '/control/routes', {
    method: 'POST',
    path: '/api/wms/lumetra/sessions/claim',
    headers: { 'x-hub-id': 'row-1' },
    responses: [
      { json: { ok: true, sessions: [{ session_id: SESSION, expires_at: '', camera_id: ready.camera_id }] } },
      { json: { ok: true, sessions: [] } },
    ],
  });
  const admitted = await harness.waitFor('the admission', (l) => l.event === 'admitted', WAIT_MS * 2);
  assert.equal(admitted.session_id, SESSION);

  const context = await browser().newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  await page.goto('about:blank');
  const offer = await page.evaluate(async () => {
    const pc = new RTCPeerConnection();
    window.pc = pc;
    window.candidates = [];
    pc.onicecandidate = (e) => {
      if (e.candidate && e.candidate.candidate) window.candidates.push(e.candidate.candidate);
    };
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.createDataChannel('hub');
    await pc.setLocalDescription(await pc.createOffer());
    return pc.localDescription.sdp;
  });
  await control('POST', `/control/live/sessions/${SESSION}/signals`, { kind: 'offer', payload: { sdp: offer } });

  // The hub's answer, as the viewer's side reads it from the cloud.
  const answer = await bounded(
    'the answer in the signal store',
    (async () => {
      for (;;) {
        const stored = await control('GET', `/control/live/sessions/${SESSION}`);
        const found = stored.posted.find((p) => p.kind === 'answer');
        if (found) return found;
        assert.equal(failed(), undefined);
        await page.waitForTimeout(100);
      }
    })(),
    WAIT_MS * 2
  );
  assert.equal(answer.sessionId, SESSION);
  await page.evaluate((sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }), answer.payload.sdp);
  let sent = 0;
  const passCandidates = async () => {
    const all = await page.evaluate(() => window.candidates.slice());
    for (; sent < all.length; ++sent) {
      await control('POST', `/control/live/sessions/${SESSION}/signals`, { kind: 'ice', payload: { candidate: all[sent] } });
    }
  };
  await bounded(
    'the page reaching "connected"',
    (async () => {
      for (;;) {
        await passCandidates();
        const state = await page.evaluate(() => window.pc.connectionState);
        if (state === 'connected') return;
        assert.notEqual(state, 'failed');
        await page.waitForTimeout(50);
      }
    })(),
    WAIT_MS * 2
  );

  const video = await bounded(
    '30 frames decoded',
    (async () => {
      for (;;) {
        const stats = await page.evaluate(async () => {
          const report = await window.pc.getStats();
          let found = null;
          report.forEach((s) => {
            if (s.type === 'inbound-rtp' && s.kind === 'video') {
              found = { decoded: s.framesDecoded || 0, width: s.frameWidth, height: s.frameHeight };
            }
          });
          return found;
        });
        if (stats && stats.decoded >= 30) return stats;
        await page.waitForTimeout(100);
      }
    })(),
    WAIT_MS * 2
  );
  assert.equal(video.width, 1280);
  assert.equal(video.height, 720);

  // "active" at the connection, then a metering post with the bytes sent.
  const posts = await bounded(
    'a metering post',
    (async () => {
      for (;;) {
        const all = await statusPosts();
        if (all.some((p) => p.bytesSent > 0)) return all;
        await page.waitForTimeout(200);
      }
    })(),
    WAIT_MS * 2
  );
  assert.deepEqual(posts[0], { sessionId: SESSION, status: 'active', bytesSent: 0, icePath: 'direct' });
  const metering = posts.find((p) => p.bytesSent > 0);
  assert.equal(metering.status, 'active');
  assert.equal(metering.icePath, 'direct');

  await control('PUT', `/control/live/sessions/${SESSION}`, { session_status: 'ended' });
  await harness.waitFor('the registry emptied', (l) => l.event === 'registry_empty', WAIT_MS * 2);
  // A connected session that the cloud ended reports nothing and posts no final status.
  assert.equal(failed(), undefined);
  assert.ok((await statusPosts()).every((p) => p.status === 'active'));
  await bounded('the harness ending', harness.ended());
});
