// A browser watching a camera live with the hub as its WebRTC peer, end to end on this machine:
// the live peer harness records a test camera with the recorder's ffmpeg command line, fills the
// camera's ring through the live ingest and serves one session; the page offers a recvonly video
// transceiver and a data channel, and must decode the hub's 1280x720 H.264.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useBrowser } = require('./harness');
const { untilDone, startLines, createViewerOffer, connectViewer, decodedVideo } = require('./live-viewer');

const HARNESS = process.env.CORVANE_LIVE_PEER_HARNESS;

const browser = useBrowser(['--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns']);

test('a browser connects to the hub and decodes its 720p camera stream', async (t) => {
  assert.ok(HARNESS, 'CORVANE_LIVE_PEER_HARNESS names the harness program');
  const harness = startLines(HARNESS);
  t.after(() => harness.kill());
  const failed = () => harness.events.find((e) => e.event === 'error' || e.event === 'harness_failed');
  await harness.waitFor('first frames', (e) => e.event === 'ready' || e.event === 'harness_failed');
  assert.equal(failed(), undefined);

  const context = await browser().newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  await page.goto('about:blank');
  const offer = await createViewerOffer(page);
  harness.send({ offer });

  const answer = await harness.waitFor('answer', (e) => e.event === 'answer' || e.event === 'error');
  assert.equal(answer.event, 'answer', JSON.stringify(answer));
  await page.evaluate((sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }), answer.sdp);
  // Trickled after the answer, as the signalling relay passes them on.
  await connectViewer(page, (candidate) => harness.send({ candidate }));
  await harness.waitFor('Connected', (e) => e.event === 'connected');

  const video = await decodedVideo(page, 30);
  assert.equal(video.width, 1280);
  assert.equal(video.height, 720);

  // Two byte totals, the second larger: frames keep going out.
  const first = await harness.waitFor('a byte total', (e) => e.event === 'bytes_sent' && e.total > 0);
  const at = harness.events.indexOf(first) + 1;
  const second = await harness.waitFor('a second byte total', (e) => e.event === 'bytes_sent', at);
  assert.ok(second.total > first.total, `${second.total} after ${first.total}`);

  harness.send({ close: true });
  const diag = await harness.waitFor('Diag', (e) => e.event === 'diag');
  const closed = await harness.waitFor('Closed', (e) => e.event === 'closed' || e.event === 'error');
  assert.equal(closed.event, 'closed');
  assert.equal(diag.ice_connected, true, diag.text);
  assert.ok(harness.events.indexOf(diag) < harness.events.indexOf(closed));
  assert.equal(failed(), undefined);
  await untilDone('the harness ending', harness.ended());
});
