// What the live view page tests share: a child program that speaks JSON lines, and the viewer's
// side of a WebRTC session in a page (its offer, the wait for "connected", the decoded frames).
//
// The waits here are for work (a recorder starting, frames decoding), which a loaded machine may
// make slow: they have no clock of their own, ctest's timeout of the test is the only one. A long
// wait says what it is still waiting for, once a minute, on standard error.
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const readline = require('node:readline');

const STILL_WAITING_EVERY_MS = 60000;

// Awaits `promise`, naming `what` on standard error while it takes long; never gives up by itself.
async function untilDone(what, promise) {
  const started = Date.now();
  const note = setInterval(() => {
    process.stderr.write(`still waiting after ${Math.round((Date.now() - started) / 1000)} s: ${what}\n`);
  }, STILL_WAITING_EVERY_MS);
  try {
    return await promise;
  } finally {
    clearInterval(note);
  }
}

// The child's lines on standard output in order (`events`), and waits for the next one of a kind.
function startLines(command, args = [], env = {}) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ...env } });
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
  return {
    events,
    send: (message) => child.stdin.write(JSON.stringify(message) + '\n'),
    // The first line from index `from` on that `match` accepts.
    waitFor(what, match, from = 0) {
      return untilDone(
        what,
        new Promise((resolve, reject) => {
          const look = () => {
            const found = events.slice(from).find(match);
            if (found) return resolve(found);
            if (ended) return reject(new Error(`the child ended before ${what}: ${JSON.stringify(events)}`));
            waiters.push(look);
          };
          look();
        }),
      );
    },
    ended: () => new Promise((resolve) => (ended ? resolve() : child.on('exit', resolve))),
    kill: () => child.kill('SIGKILL'),
  };
}

// A recvonly video transceiver and a data channel; the page keeps the connection in `window.pc`
// and its candidates in `window.candidates`. Returns the offer's SDP.
function createViewerOffer(page) {
  return page.evaluate(async () => {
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
}

// Hands each new candidate of the page to `pass`, in order, until the page is "connected".
async function connectViewer(page, pass) {
  let sent = 0;
  await untilDone(
    'the page reaching "connected"',
    (async () => {
      for (;;) {
        const all = await page.evaluate(() => window.candidates.slice());
        for (; sent < all.length; ++sent) await pass(all[sent]);
        const state = await page.evaluate(() => window.pc.connectionState);
        if (state === 'connected') return;
        assert.notEqual(state, 'failed');
        await page.waitForTimeout(50);
      }
    })(),
  );
}

// The inbound video's stats once `frames` frames are decoded: {decoded, width, height}.
function decodedVideo(page, frames) {
  return untilDone(
    `${frames} frames decoded`,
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
        if (stats && stats.decoded >= frames) return stats;
        await page.waitForTimeout(100);
      }
    })(),
  );
}

module.exports = { untilDone, startLines, createViewerOffer, connectViewer, decodedVideo };
