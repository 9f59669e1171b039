// How the login and home pages look in a real Chromium: colour, placement, fonts.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  decodePng, launchChromium, openLogin, openPage, screenshotDir, startAcesso, submit,
} from './harness.mjs';

const kUser = { name: 'ana', password: 'senha da ana' };
const kWelcome = 'Login efetuado com êxito!';
const kMoneyGreen = '#C0DCC0';
const kTestTimeout = { timeout: 120_000 };

let server;
let browser;

before(async () => {
  server = await startAcesso({ users: [kUser] });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  if (server) assert.equal(await server.stop(), 0, `acesso output:\n${server.output()}`);
});

// Each control, found by its field name or its visible text, with its designed box ([left,
// top, width, height], or only [left, top] where it sizes to its text) and its font.
const kLoginControls = [
  { control: 'edtUsuario', selector: 'input[name=edtUsuario]',
    box: [171, 94, 196, 21], size: '12px', face: 'verdana' },
  { control: 'edtSenha', selector: 'input[name=edtSenha]',
    box: [171, 140, 196, 21], size: '12px', face: 'verdana' },
  { control: 'lblUsuario', text: 'Usuário:', at: [109, 96], size: '12px', face: 'verdana' },
  { control: 'lblSenha', text: 'Senha:', at: [109, 143], size: '12px', face: 'verdana' },
  { control: 'lblLogin', text: 'Login', box: [231, 58, 57, 18], size: '16px', bold: true,
    face: 'verdana' },
  { control: 'btnEntrar', selector: '[name=btnEntrar]',
    box: [217, 214, 84, 25], size: '13px' },
  { control: 'ckbLembrarSenha', text: 'Lembrar minha senha', at: [169, 177], size: '12px',
    face: 'verdana' },
];
const kHomeControls = [
  { control: 'lblMsg', text: kWelcome, at: [88, 88], size: '20px', oneLine: true },
  { control: 'lnkVoltar', text: 'Voltar', at: [88, 168], size: '12px', underline: true,
    face: 'verdana' },
];

// The laid-out facts of `controls` on the current page, keyed by control name: the box of the
// absolutely placed element that holds the control, the font of the element that holds its
// text, and the number of lines that text takes.
async function layout(page, controls) {
  return page.evaluate((list) => {
    const byText = (text) => {
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (node.textContent.trim() === text) return node.parentElement;
      }
      return null;
    };
    const result = {};
    for (const c of list) {
      const el = c.selector ? document.querySelector(c.selector) : byText(c.text);
      if (!el) { result[c.control] = null; continue; }
      let placed = el;
      while (placed.parentElement && getComputedStyle(placed).position !== 'absolute') {
        placed = placed.parentElement;
      }
      const box = placed.getBoundingClientRect();
      const style = getComputedStyle(el);
      const range = document.createRange();
      range.selectNodeContents(el);
      const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
      result[c.control] = {
        box: [box.left, box.top, box.width, box.height],
        size: style.fontSize,
        bold: Number(style.fontWeight) >= 700,
        underline: style.textDecorationLine.includes('underline'),
        face: style.fontFamily.toLowerCase(),
        lines: tops.size,
      };
    }
    return result;
  }, controls);
}

function checkLayout(facts, controls, where) {
  for (const c of controls) {
    const f = facts[c.control];
    const label = `${where}: ${c.control} ${JSON.stringify(f)}`;
    assert.ok(f, `${where}: ${c.control} not found`);
    if (c.box) assert.deepEqual(f.box, c.box, label);
    if (c.at) assert.deepEqual(f.box.slice(0, 2), c.at, label);
    assert.equal(f.size, c.size, label);
    assert.equal(f.bold, c.bold ?? false, label);
    assert.equal(f.underline, c.underline ?? false, label);
    if (c.face) assert.match(f.face, new RegExp(`^"?${c.face}`), label);
    if (c.oneLine) {
      assert.equal(f.lines, 1, label);
      assert.ok(f.box[2] > 61, label);  // wider than its designed box: sized to its text
      assert.ok(f.box[3] < 2 * parseFloat(c.size), label);
    }
  }
}

// Spots away from every control: the corners, the far edges, and gaps between controls.
function spotsOutsideControls(width, height) {
  return [
    [0, 0], [width - 1, 0], [0, height - 1], [width - 1, height - 1],
    [Math.floor(width / 2), height - 1], [width - 1, Math.floor(height / 2)],
    [40, 40], [450, 30], [60, 300], [Math.max(500, width - 60), Math.max(300, height - 60)],
  ].filter(([x, y]) => x < width && y < height);
}

async function checkBackground(page, where) {
  const viewport = page.viewportSize();
  const shot = decodePng(await page.screenshot());
  assert.deepEqual([shot.width, shot.height], [viewport.width, viewport.height]);
  for (const [x, y] of spotsOutsideControls(viewport.width, viewport.height)) {
    assert.equal(shot.pixel(x, y), kMoneyGreen, `${where}: pixel at ${x},${y}`);
  }
}

async function noTooltipsOrTitle(page, where) {
  const found = await page.evaluate(() => ({
    titled: [...document.querySelectorAll('[title]')].map((el) => el.outerHTML.slice(0, 80)),
    titleElements: document.querySelectorAll('title').length,
    documentTitle: document.title,
  }));
  assert.deepEqual(found, { titled: [], titleElements: 0, documentTitle: '' }, where);
}

test('at every window size the page colour fills the window and the controls keep their place',
     kTestTimeout, async () => {
  for (const viewport of [{ width: 640, height: 480 }, { width: 1024, height: 768 },
                          { width: 1600, height: 900 }]) {
    const where = `${viewport.width}x${viewport.height}`;
    const { context, page, dialogs } = await openPage(browser, { viewport });
    try {
      await openLogin(page, server.url);
      await checkBackground(page, `login ${where}`);
      checkLayout(await layout(page, kLoginControls), kLoginControls, `login ${where}`);

      await page.locator('input[name=edtUsuario]').fill(kUser.name);
      await page.locator('input[name=edtSenha]').fill(kUser.password);
      await submit(page, () => page.getByRole('button', { name: 'Entrar' }).click());
      await page.getByText(kWelcome, { exact: true }).waitFor({ state: 'visible' });
      await checkBackground(page, `home ${where}`);
      checkLayout(await layout(page, kHomeControls), kHomeControls, `home ${where}`);
      assert.deepEqual(dialogs, []);
    } finally {
      await context.close();
    }
  }
});

test('neither page has a title or a tooltip; screenshots of both for a person to look at',
     kTestTimeout, async () => {
  const { context, page, dialogs } = await openPage(browser);
  try {
    await openLogin(page, server.url);
    await noTooltipsOrTitle(page, 'login');
    await page.screenshot({ path: path.join(screenshotDir(), 'login.png') });

    await page.locator('input[name=edtUsuario]').fill(kUser.name);
    await page.locator('input[name=edtSenha]').fill(kUser.password);
    await submit(page, () => page.getByRole('button', { name: 'Entrar' }).click());
    await page.getByText(kWelcome, { exact: true }).waitFor({ state: 'visible' });
    await noTooltipsOrTitle(page, 'home');
    await page.screenshot({ path: path.join(screenshotDir(), 'home.png') });
    assert.deepEqual(dialogs, []);
  } finally {
    await context.close();
  }
});
