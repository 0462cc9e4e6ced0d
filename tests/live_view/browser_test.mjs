// The live view in a real headless Chromium: the page loads, a click on the screen's I/O button
// opens the I/O page, a click on the LED1 toggle lights its lamp and repaints its indicator, a
// voltage control changes the reading shown, and a browser opened again finds the board as it
// was. A screenshot of the page is kept.
//
//   node browser_test.mjs SIMULATOR IMAGE NODE_DIR SCREENSHOT
// NODE_DIR holds node_modules/playwright-core (setup.sh); chromium comes from PATH or CHROMIUM.
import { spawn, execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

const [simulator, image, nodeDir, screenshot] = process.argv.slice(2);
const { chromium } = createRequire(join(resolve(nodeDir), 'package.json'))('playwright-core');
const executablePath = process.env.CHROMIUM || execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();

let sim;
let url;
let browser;
let page;

// Points on the display's 800 x 480 screen.
const kIoButton = { x: 690, y: 360 };
const kLed1Toggle = { x: 110, y: 190 };
const kLed1Lamp = { x: 110, y: 179 };  // the middle of its indicator

async function open() {
  // Chromium's sandbox cannot run as root; for anyone else it stays on.
  browser = await chromium.launch({ executablePath, headless: true, chromiumSandbox: process.getuid() !== 0 });
  page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById('link').textContent === 'live');
  await page.waitForFunction(() => document.getElementById('screen').naturalWidth === 800);
}

// Clicks the screen image at a point of the display.
async function touch(point) {
  const box = await page.locator('#screen').boundingBox();
  await page.mouse.click(box.x + (point.x + 0.5) * box.width / 800, box.y + (point.y + 0.5) * box.height / 480);
}

const picture = () => page.locator('#picture').textContent();

// The colour of a pixel of the screen as the page shows it now.
function pixel(point) {
  return page.evaluate(({ x, y }) => {
    const img = document.getElementById('screen');
    const canvas = document.createElement('canvas');
    canvas.width = 800;
    canvas.height = 480;
    const g = canvas.getContext('2d');
    g.drawImage(img, 0, 0);
    return Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3));
  }, point);
}

before(async () => {
  // Four times as fast as the wall clock: the firmware's readings settle and it boots again
  // sooner, and the page shows the board as at any speed.
  sim = spawn(simulator, ['--live', '0', '--speed', '4', image], { stdio: ['pipe', 'pipe', 'inherit'] });
  url = await new Promise((resolve, reject) => {
    let out = '';
    sim.stdout.on('data', (chunk) => {
      out += chunk;
      const nl = out.indexOf('\n');
      if (nl >= 0 && !url) resolve(out.slice(0, nl));
    });
    sim.on('exit', (code) => reject(new Error(`the simulator ended with ${code} before it printed the address`)));
  });
  sim.stdout.resume();
  await open();
});

after(async () => {
  if (browser) await browser.close();
  if (sim) sim.kill('SIGTERM');
});

test('the first line printed is the address of the page', () => {
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/$/);
});

test('the page shows the menu', async () => {
  await page.waitForFunction(() => document.getElementById('picture').textContent === '0');
  assert.equal(await page.title(), 'qelvano — the board, live');
});

test('a click on the I/O button shows picture 14', async () => {
  await touch(kIoButton);
  await page.waitForFunction(() => document.getElementById('picture').textContent === '14', null, { timeout: 20000 });
  assert.equal(await picture(), '14');
});

test('a click on the LED1 toggle lights its lamp and repaints its indicator', async () => {
  const before = await pixel(kLed1Lamp);
  assert.equal(await page.locator('#lamp-LED1').getAttribute('class'), 'lamp led');
  await touch(kLed1Toggle);
  await page.waitForFunction(() => document.getElementById('lamp-LED1').classList.contains('on'), null, { timeout: 20000 });
  // The indicator is copied from picture 15: its lamp turns green.
  // The pixel is taken inside the wait: a later read may catch the image while its next frame loads.
  const lit = await page.waitForFunction(async ({ x, y }) => {
    const img = document.getElementById('screen');
    await img.decode();
    const c = document.createElement('canvas');
    c.width = 800;
    c.height = 480;
    c.getContext('2d').drawImage(img, 0, 0);
    const [r, g, b] = c.getContext('2d').getImageData(x, y, 1, 1).data;
    return g > 200 && r < 120 && b < 160 ? [r, g, b] : null;
  }, kLed1Lamp, { timeout: 20000 });
  assert.notDeepEqual(await lit.jsonValue(), before);
  assert.equal(await page.locator('#lamp-LED2').getAttribute('class'), 'lamp led');  // the others stay off
});

test('a voltage control changes the reading shown', async () => {
  const reading = page.locator('#texts li[data-at="234,299"]');
  await reading.waitFor({ timeout: 20000 });
  assert.equal(await reading.textContent(), '(234, 299) 0.00');
  // A click a third of the way along the AD0.2 control: about 1.1 V.
  const box = await page.locator('#volt-2').boundingBox();
  await page.mouse.click(box.x + box.width / 3, box.y + box.height / 2);
  const volts = Number(await page.locator('#volt-2').inputValue());
  assert.ok(volts > 0.5 && volts < 1.7, `the control reads ${volts} V`);
  // The firmware shows the mean over 1023 steps of 3.3 V, divided by 2.025, with two decimals.
  const expected = (volts / 3.3 * 1023 / 2.025) / 100;
  // The first reading after the change may still average in samples from before it.
  const settled = await page.waitForFunction((want) => {
    const li = document.querySelector('#texts li[data-at="234,299"]');
    return li && Math.abs(Number(li.textContent.split(' ').pop()) - want) <= 0.03;
  }, expected, { timeout: 30000 }).then(() => true, () => false);
  const shown = Number((await reading.textContent()).split(' ').pop());
  assert.ok(settled, `shown ${shown}, expected about ${expected.toFixed(2)}`);
  await page.screenshot({ path: screenshot, fullPage: true });
});

test('a browser opened again finds the board as it was', async () => {
  await browser.close();
  await open();
  await page.waitForFunction(() => document.getElementById('picture').textContent === '14');
  await page.waitForFunction(() => document.getElementById('lamp-LED1').classList.contains('on'));
  assert.ok(await page.locator('#events li').count() > 0, 'the latest events are shown at once');
  assert.deepEqual((await pixel(kLed1Lamp)).map((c) => c > 150), [false, true, false]);
});

test('pause holds the simulated time, resume lets it run, reset boots the board again', async () => {
  const time = async () => Number(await page.locator('#time').textContent());
  await page.click('#pause');
  await page.waitForFunction(() => document.getElementById('speed').textContent === 'paused');
  const held = await time();
  await page.waitForTimeout(300);
  assert.equal(await time(), held);
  await page.click('#resume');
  await page.waitForFunction((t) => Number(document.getElementById('time').textContent) > t + 0.2, held);
  await page.click('#reset');
  await page.waitForFunction(() => Number(document.getElementById('time').textContent) < 1.0);
  await page.waitForFunction(() => document.getElementById('picture').textContent === '0');
  assert.equal(await page.locator('#lamp-LED1').getAttribute('class'), 'lamp led');
});

test('the command door takes one line from the page and refuses anything else', async () => {
  const token = await page.locator('meta[name=qelvano-token]').getAttribute('content');
  const post = (body, headers = { 'X-Qelvano-Token': token }) =>
    fetch(`${url}command`, { method: 'POST', body, headers }).then((r) => r.status);
  assert.equal(await post('buttons', {}), 403);
  assert.equal(await post('buttons', { 'X-Qelvano-Token': token, Origin: 'http://evil.example' }), 403);
  assert.equal(await post(''), 400);
  assert.equal(await post('tap 1 1\ntap 2 2'), 400);
  assert.equal(await post('x'.repeat(513)), 400);
  assert.equal(await post('x'.repeat(10000)), 413);  // not even read whole
  assert.equal(await post('buttons'), 204);
});

test('a command typed in the page shows its output there, and a refusal says why', async () => {
  await page.fill('#command', 'buttons');
  await page.press('#command', 'Enter');
  await page.waitForFunction(() => document.getElementById('reply').textContent.includes('buttons of picture'));
  assert.equal(await page.locator('#reply').getAttribute('class'), 'reply');
  await page.fill('#command', 'wait 1');
  await page.press('#command', 'Enter');
  await page.waitForFunction(() => document.getElementById('reply').textContent.includes('belong in a scenario'));
  assert.equal(await page.locator('#reply').getAttribute('class'), 'reply refused');
});

test('a page of another origin in the same browser cannot drive the board', async () => {
  const pictureNow = async () => (await (await fetch(`${url}state`)).json()).picture;
  const before = await pictureNow();
  // The page tries what any web site could: a simple POST that needs no preflight, and a read of
  // the live view's page for its token.
  const evil = createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end(`<script>
      fetch('${url}command', { method: 'POST', mode: 'no-cors', body: 'touch 0 4' });
      fetch('${url}').then((r) => r.text()).then((t) => { document.title = 'read ' + t.length; },
                                                  () => { document.title = 'refused'; });
    </script>`);
  });
  await new Promise((done) => evil.listen(0, '127.0.0.1', done));
  const other = await browser.newPage();
  await other.goto(`http://127.0.0.1:${evil.address().port}/`);
  await other.waitForFunction(() => document.title !== '');
  assert.equal(await other.title(), 'refused');
  await new Promise((done) => setTimeout(done, 300));
  assert.equal(await pictureNow(), before);
  await other.close();
  evil.close();
});
