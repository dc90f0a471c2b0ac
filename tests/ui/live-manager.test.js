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
const { useBrowser } = require('./harness');
const { untilDone, startLines, createViewerOffer, connectViewer, decodedVideo } = require('./live-viewer');

const HARNESS = process.env.CORVANE_LIVE_MANAGER_HARNESS;
const FAKE_CLOUD = path.resolve(__dirname, '..', 'fakes', 'cloud', 'fake_cloud.py');
const SESSION = 'lv-e2e-1';
const STATUS_PATH = '/api/wms/lumetra/sessions/live/status';

const browser = useBrowser(['--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns']);

test('a viewer claimed through the live manager decodes the camera and the session ends cleanly', async (t) => {
  assert.ok(HARNESS, 'CORVANE_LIVE_MANAGER_HARNESS names the harness program');
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'live-manager-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));

  // The fake ends when its standard input closes, so a failed test leaves nothing behind.
  const fake = startLines('/usr/bin/python3', ['-B', FAKE_CLOUD, '--state-dir', home], {});
  t.after(() => fake.kill());
  const ports = await fake.waitFor('the fake cloud', (l) => l.control_port, 0);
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
    (
      await control('POST', '/control/log/query', { match: { kind: 'http', method: 'POST', path: STATUS_PATH } })
    ).entries.map((e) => JSON.parse(e.body));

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
  const failed = () => harness.events.find((l) => l.event === 'harness_failed' || l.event === 'diagnostic');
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
  const admitted = await harness.waitFor('the admission', (l) => l.event === 'admitted');
  assert.equal(admitted.session_id, SESSION);

  const context = await browser().newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  await page.goto('about:blank');
  const offer = await createViewerOffer(page);
  await control('POST', `/control/live/sessions/${SESSION}/signals`, { kind: 'offer', payload: { sdp: offer } });

  // The hub's answer, as the viewer's side reads it from the cloud.
  const answer = await untilDone(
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
  );
  assert.equal(answer.sessionId, SESSION);
  await page.evaluate((sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }), answer.payload.sdp);
  await connectViewer(page, (candidate) =>
    control('POST', `/control/live/sessions/${SESSION}/signals`, { kind: 'ice', payload: { candidate } }),
  );

  const video = await decodedVideo(page, 30);
  assert.equal(video.width, 1280);
  assert.equal(video.height, 720);

  // "active" at the connection, then a metering post with the bytes sent.
  const posts = await untilDone(
    'a metering post',
    (async () => {
      for (;;) {
        const all = await statusPosts();
        if (all.some((p) => p.bytesSent > 0)) return all;
        await page.waitForTimeout(200);
      }
    })(),
  );
  assert.deepEqual(posts[0], { sessionId: SESSION, status: 'active', bytesSent: 0, icePath: 'direct' });
  const metering = posts.find((p) => p.bytesSent > 0);
  assert.equal(metering.status, 'active');
  assert.equal(metering.icePath, 'direct');

  await control('PUT', `/control/live/sessions/${SESSION}`, { session_status: 'ended' });
  await harness.waitFor('the registry emptied', (l) => l.event === 'registry_empty');
  // A connected session that the cloud ended reports nothing and posts no final status.
  assert.equal(failed(), undefined);
  assert.ok((await statusPosts()).every((p) => p.status === 'active'));
  await untilDone('the harness ending', harness.ended());
});
