// Test-only stand-in for the page's QR encoder, used while frontend/qr.js is not there.
// Same interface; draws a fixed checker pattern, not a readable code.
(function () {
  window.QuillfenQR = {
    encode(text) {
      const bytes = new TextEncoder().encode(String(text));
      if (bytes.length > 2331) throw new Error('text too long for a QR code');
      const version = Math.min(40, 1 + Math.floor(bytes.length / 16));
      const size = version * 4 + 17;
      const modules = [];
      for (let y = 0; y < size; y++) {
        const row = [];
        for (let x = 0; x < size; x++) row.push(((x * 7 + y * 3 + bytes.length) % 5) < 2);
        modules.push(row);
      }
      return { version, mask: 0, size, modules };
    },
    svgPath(sym) {
      let d = '';
      for (let y = 0; y < sym.size; y++) {
        for (let x = 0; x < sym.size;) {
          if (!sym.modules[y][x]) { x++; continue; }
          let n = 0;
          while (x + n < sym.size && sym.modules[y][x + n]) n++;
          d += 'M' + (x + 4) + ' ' + (y + 4) + 'h' + n + 'v1h-' + n + 'z';
          x += n;
        }
      }
      return { path: d, side: sym.size + 8 };
    },
  };
})();
