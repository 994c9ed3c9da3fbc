#!/usr/bin/env node
// Drives the pairing page in Debian's headless Chromium for the end-to-end
// tests, one JSON line in, one JSON line out.
//
//   node pairing_page.js URL USER_DATA_DIR OUT_DIR
//
// Loads URL and prints the page's state. Then reads commands from standard
// input, one JSON object a line, and answers each with one JSON line:
//   {"unpair": NAME, "answer": "accept"|"dismiss"}
//       clicks the Unpair button of the row showing NAME, answers the
//       confirmation dialog, and (when accepted) waits for the page to reload;
//       prints {dialog, requests, state}
//   {"reload": true}     reloads the page; prints {state}
// Standard input closing ends the browser. A failure prints {"error": ...}
// and exits with status 1.
//
// A state holds the page's texts, the paired rows, and the path of a
// screenshot of its QR code (OUT_DIR/qr-N.png, for zbarimg).

'use strict';

const path = require('path');
const readline = require('readline');
const { chromium } = require('playwright-core');

const [url, userDataDir, outDir] = process.argv.slice(2);
if (!url || !userDataDir || !outDir || !url.startsWith('http://127.0.0.1:')) {
  console.error('usage: pairing_page.js http://127.0.0.1:PORT/ USER_DATA_DIR OUT_DIR');
  process.exit(2);
}

// Everything that could reach past this computer is switched off.
const chromiumArgs = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

let shots = 0;

async function state(page, response) {
  const s = await page.evaluate(() => {
    const text = (sel) => {
      const el = document.querySelector(sel);
      return el ? el.textContent : null;
    };
    const refresh = document.querySelector('meta[http-equiv="refresh"]');
    return {
      title: document.title,
      lang: document.documentElement.lang,
      refresh: refresh ? refresh.content : null,
      kicker: text('.kicker'),
      h1: text('h1'),
      sub: text('.sub'),
      pin: text('.pin'),
      addr: text('.addr'),
      steps: Array.from(document.querySelectorAll('ol li'), (li) => li.innerHTML),
      pairedBlock: document.querySelector('.paired') !== null,
      rows: Array.from(document.querySelectorAll('.paired .row span'), (span) => span.textContent),
      foot: text('.foot'),
    };
  });
  if (response) {
    s.status = response.status();
    s.headers = await response.allHeaders();
  }
  const qr = page.locator('.qr');
  if (await qr.count()) {
    s.qr = path.join(outDir, `qr-${shots}.png`);
    await qr.screenshot({ path: s.qr });
  }
  await page.screenshot({ path: path.join(outDir, `page-${shots}.png`), fullPage: true });
  shots += 1;
  return s;
}

async function unpair(page, name, answer) {
  const index = await page.evaluate(
    (n) => Array.from(document.querySelectorAll('.paired .row span')).findIndex((s) => s.textContent === n),
    name);
  if (index < 0) throw new Error(`no row shows ${JSON.stringify(name)}`);

  const requests = [];
  const onRequest = async (request) => {
    if (new URL(request.url()).pathname !== '/forget') return;
    requests.push({ method: request.method(), headers: await request.allHeaders(), body: request.postData() });
  };
  page.on('request', onRequest);
  let dialog = null;
  page.once('dialog', async (d) => {
    dialog = { type: d.type(), message: d.message() };
    if (answer === 'accept') await d.accept();
    else await d.dismiss();
  });

  const button = page.locator('.paired .row').nth(index).locator('button');
  let forgetStatus = null;
  if (answer === 'accept') {
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/forget');
    const reloaded = page.waitForNavigation({ waitUntil: 'load' });
    await button.click();
    forgetStatus = (await answered).status();
    await reloaded;
  } else {
    await button.click();
  }
  page.off('request', onRequest);
  return { dialog, requests, forgetStatus, state: await state(page) };
}

async function main() {
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: chromiumArgs,
    deviceScaleFactor: 2,
    viewport: { width: 600, height: 1000 },
  });
  try {
    context.setDefaultTimeout(15000);
    const page = context.pages()[0] || (await context.newPage());
    const response = await page.goto(url, { waitUntil: 'load' });
    console.log(JSON.stringify({ state: await state(page, response) }));

    const lines = readline.createInterface({ input: process.stdin });
    for await (const line of lines) {
      if (!line.trim()) continue;
      const command = JSON.parse(line);
      let answer;
      if (command.unpair !== undefined) {
        answer = await unpair(page, command.unpair, command.answer);
      } else if (command.reload) {
        const r = await page.reload({ waitUntil: 'load' });
        answer = { state: await state(page, r) };
      } else {
        throw new Error(`unknown command ${line}`);
      }
      console.log(JSON.stringify(answer));
    }
  } finally {
    await context.close();
  }
}

main().catch((e) => {
  console.log(JSON.stringify({ error: String(e && e.stack ? e.stack : e) }));
  process.exit(1);
});
