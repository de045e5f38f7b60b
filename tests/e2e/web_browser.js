// Drives the web page in Debian's Chromium (headless) for the Python tests:
// one JSON command per line on stdin, one JSON answer per line on stdout.
//
//   {"op":"open","url":U,"width":W,"height":H}  a new tab with the page
//   {"op":"type","text":T} / {"op":"press","key":K}  keys as a user types them
//   {"op":"screen"}   the terminal's visible rows: {"rows":[...],"cells":[[[fg,bold],...]]}
//                     (fg: the palette index 0-15, or -1 for the default colour)
//   {"op":"sizes"}    the size messages the page sent, and the terminal's size
//   {"op":"geometry"} the terminal's size, font size and drawn area against the window:
//                     {"cols","rows","fontSize","window":[W,H],"screen":[left,top,right,bottom]}
//   {"op":"resize","width":W,"height":H}  resizes the window
//   {"op":"screenshot","path":P}  saves a picture of the tab
//   {"op":"close"}    closes the tab, as a user does;  {"op":"quit"} ends
//
// playwright-core comes from the page's npm packages (NODE_PATH), the browser
// is the system's (KAB_CHROMIUM, default /usr/bin/chromium).
"use strict";
const readline = require("readline");
const { chromium } = require("playwright-core");

let browser = null;
let page = null;

// Records every text message the page sends on its WebSocket.
function recordSizes() {
  window.kabSent = [];
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (typeof data === "string") window.kabSent.push(data);
    return send.call(this, data);
  };
}

function visibleScreen() {
  const terminal = window.kab.terminal;
  const buffer = terminal.buffer.active;
  const rows = [], cells = [];
  for (let y = 0; y < terminal.rows; ++y) {
    const line = buffer.getLine(buffer.viewportY + y);
    const text = [], colours = [];
    for (let x = 0; x < terminal.cols; ++x) {
      const cell = line && line.getCell(x);
      text.push(cell && cell.getChars() ? cell.getChars() : " ");
      colours.push(cell ? [cell.isFgPalette() ? cell.getFgColor() : -1, cell.isBold() ? 1 : 0]
                        : [-1, 0]);
    }
    rows.push(text.join(""));
    cells.push(colours);
  }
  return { rows, cells };
}

const commands = {
  async open(c) {
    if (!browser) {
      browser = await chromium.launch({
        executablePath: process.env.KAB_CHROMIUM || "/usr/bin/chromium",
        args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
      });
    }
    page = await browser.newPage({ viewport: { width: c.width || 1024, height: c.height || 640 } });
    await page.addInitScript(recordSizes);
    await page.goto(c.url);
    // Open, or closed at once (refused): either ends the wait.
    await page.waitForFunction(() => window.kab && window.kab.socket.readyState !== 0);
    if (await page.evaluate(() => window.kab.socket.readyState) !== 1)
      throw new Error("the page's WebSocket closed before it opened (refused?)");
    await page.locator(".xterm-helper-textarea").focus();
    return {};
  },
  async type(c) { await page.keyboard.type(c.text); return {}; },
  async press(c) { await page.keyboard.press(c.key); return {}; },
  async screen() { return page.evaluate(visibleScreen); },
  async sizes() {
    return page.evaluate(() => ({ sent: window.kabSent, cols: kab.terminal.cols,
                                  rows: kab.terminal.rows }));
  },
  async geometry() {
    return page.evaluate(() => {
      const box = kab.terminal.element.querySelector(".xterm-screen").getBoundingClientRect();
      return { cols: kab.terminal.cols, rows: kab.terminal.rows,
               fontSize: kab.terminal.options.fontSize,
               window: [window.innerWidth, window.innerHeight],
               screen: [box.left, box.top, box.right, box.bottom] };
    });
  },
  async resize(c) { await page.setViewportSize({ width: c.width, height: c.height }); return {}; },
  async screenshot(c) { await page.screenshot({ path: c.path }); return {}; },
  async close() { await page.close(); page = null; return {}; },
  async quit() { if (browser) await browser.close(); browser = null; return {}; },
};

const input = readline.createInterface({ input: process.stdin });
let queue = Promise.resolve();
input.on("line", (text) => {
  queue = queue.then(async () => {
    let answer;
    try {
      const command = JSON.parse(text);
      answer = Object.assign({ ok: true }, await commands[command.op](command));
    } catch (error) {
      answer = { ok: false, error: String(error && error.stack || error) };
    }
    process.stdout.write(JSON.stringify(answer) + "\n");
  });
});
input.on("close", () => { queue.then(() => commands.quit()).then(() => process.exit(0)); });
