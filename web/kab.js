// The KAB web terminal: xterm.js on the WebSocket /line of the same host.
//
// Binary messages carry the terminal's bytes both ways (UTF-8); a text
// message {"cols":C,"rows":R} tells the server the size, at the start and on
// every resize. The screen is 80 x 25 by default: the font is scaled so that
// 80 x 25 cells fit the window's width and height, and the fit add-on then
// takes what the window holds at that font. Colours are the 16 of a PC's CGA
// as a BBS terminal draws them, bold in the bright ones.
(function () {
  "use strict";

  const cga = {
    background: "#000000", foreground: "#aaaaaa",
    cursor: "#aaaaaa", cursorAccent: "#000000", selectionBackground: "#555555",
    black: "#000000", red: "#aa0000", green: "#00aa00", yellow: "#aa5500",
    blue: "#0000aa", magenta: "#aa00aa", cyan: "#00aaaa", white: "#aaaaaa",
    brightBlack: "#555555", brightRed: "#ff5555", brightGreen: "#55ff55",
    brightYellow: "#ffff55", brightBlue: "#5555ff", brightMagenta: "#ff55ff",
    brightCyan: "#55ffff", brightWhite: "#ffffff",
  };
  const fontFamily = '"DejaVu Sans Mono", "Liberation Mono", "Noto Sans Mono", ' +
                     'Consolas, "Courier New", monospace';
  const columns = 80, rows = 25;
  // A window too small for 80 x 25 cells even at the smallest size shows
  // what it holds at that size.
  const smallestFont = 6, largestFont = 200;

  const terminal = new Terminal({
    cols: columns, rows: rows, theme: cga, fontFamily: fontFamily, fontSize: 16,
    lineHeight: 1.0, letterSpacing: 0, scrollback: 0,
    customGlyphs: true,              // box-drawing and block characters drawn whole
    drawBoldTextInBrightColors: true,
    minimumContrastRatio: 1,         // the colours exactly as the BBS sends them
    cursorBlink: true,
  });
  const fit = new FitAddon.FitAddon();
  terminal.loadAddon(fit);
  terminal.open(document.getElementById("terminal"));

  // The largest font size at which 80 x 25 cells fit the window in both
  // width and height. A cell is as xterm.js draws it: its height is the
  // font's whole ascent and descent, well above the font size, so the size
  // is found by asking the fit add-on what the window holds at each size
  // tried (xterm.js measures the cell at once when the size changes).
  function fitsAt(size) {
    terminal.options.fontSize = size;
    const holds = fit.proposeDimensions();
    return holds !== undefined && holds.cols >= columns && holds.rows >= rows;
  }
  function fittingFontSize() {
    let small = smallestFont, large = largestFont + 1;  // fits at small, not at large
    while (large - small > 1) {
      const middle = (small + large) >> 1;
      if (fitsAt(middle)) small = middle;
      else large = middle;
    }
    return small;
  }

  const url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/line";
  const socket = new WebSocket(url);
  socket.binaryType = "arraybuffer";
  const encoder = new TextEncoder();

  function sendSize() {
    if (socket.readyState === WebSocket.OPEN)
      socket.send(JSON.stringify({ cols: terminal.cols, rows: terminal.rows }));
  }
  function layOut() {
    terminal.options.fontSize = fittingFontSize();
    fit.fit();
    sendSize();
  }

  socket.addEventListener("open", () => {
    layOut();
    terminal.focus();
  });
  socket.addEventListener("message", (event) => {
    if (event.data instanceof ArrayBuffer) terminal.write(new Uint8Array(event.data));
  });
  socket.addEventListener("close", () => {
    terminal.write("\r\n\x1b[0;37mVerbindung beendet. Neu laden (F5) verbindet wieder.\x1b[0m");
  });
  terminal.onData((data) => {
    if (socket.readyState === WebSocket.OPEN) socket.send(encoder.encode(data));
  });
  let pending = 0;
  window.addEventListener("resize", () => {
    clearTimeout(pending);
    pending = setTimeout(layOut, 50);
  });
  layOut();

  // For the page's own tests and a curious sysop's console.
  window.kab = { terminal: terminal, socket: socket };
})();
