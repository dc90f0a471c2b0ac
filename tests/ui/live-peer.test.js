// A browser watching a camera live with the hub as its WebRTC peer, end to end on this machine:
// the live peer harness records a test camera with the recorder's ffmpeg command line, fills the
// camera's ring through the live ingest and serves one session; the page offers a recvonly video
// transceiver and a data channel, and must decode the hub's 1280x720 H.264.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const readline = require('node:readline');
const { useBrowser, bounded, WAIT_MS } = require('./harness');

const HARNESS = process.env.CORVANE_LIVE_PEER_HARNESS;

const browser = useBrowser(['--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns']);

// The harness as a child: its event lines in order, and waits for the next one of a kind.
function startHarness() {
  const child = spawn(HARNESS, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const events = [];
  const waiters = [];
  let ended = false;
  const wake = () => {
    for (const w of waiters.splice(0)) w();
  };
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    events.push(JSON.parse(line));
    wake();
  });
  child.on('exit', () => {
    ended = true;
    wake();
  });
  const harness = {
    events,
    send: (message) => child.stdin.write(JSON.stringify(message) + '\n'),
    // The first event from index `from` on that `match` accepts.
    async waitFor(what, match, from = 0, timeoutMs = WAIT_MS) {
      return bounded(
        `the harness's ${what}`,
        new Promise((resolve, reject) => {
          const look = () => {
            const found = events.slice(from).find(match);
            if (found) return resolve(found);
            if (ended) return reject(new Error(`the harness ended before ${what}: ${JSON.stringify(events)}`));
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
  return harness;
}

test('a browser connects to the hub and decodes its 720p camera stream', async (t) => {
  assert.ok(HARNESS, 'CORVANE_LIVE_PEER_HARNESS names the harness program');
  const harness = startHarness();
  t.after(() => harness.kill());
  const failed = () => harness.events.find((e) => e.event === 'error' || e.event === 'harness_failed');
  await harness.waitFor('first frames', (e) => e.event === 'ready' || e.event === 'harness_failed', 0, WAIT_MS * 2);
  assert.equal(failed(), undefined);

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
  harness.send({ offer });

  const answer = await harness.waitFor('answer', (e) => e.event === 'answer' || e.event === 'error');
  assert.equal(answer.event, 'answer', JSON.stringify(answer));
  await page.evaluate((sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }), answer.sdp);
  // Trickled after the answer, as the signalling relay passes them on.
  let sent = 0;
  const passCandidates = async () => {
    const all = await page.evaluate(() => window.candidates.slice());
    for (; sent < all.length; ++sent) harness.send({ candidate: all[sent] });
  };
  await passCandidates();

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
  await harness.waitFor('Connected', (e) => e.event === 'connected');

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
  await bounded('the harness ending', harness.ended());
});
