// The page loads the encoder as a plain script: it must leave exactly one
// global, QuillfenQR, with its two operations and nothing else.
import test from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";
import { QR } from "./qr_support.mjs";

const source = readFileSync(new URL("../../frontend/qr.js", import.meta.url), "utf8");

test("as a page script it defines only the global QuillfenQR", () => {
  const context = vm.createContext({ TextEncoder });
  const before = new Set(Object.getOwnPropertyNames(context));
  vm.runInContext(source, context, { filename: "qr.js" });
  const added = Object.getOwnPropertyNames(context).filter((name) => !before.has(name));
  assert.deepEqual(added, ["QuillfenQR"]);
  const api = context.QuillfenQR;
  assert.deepEqual(Object.keys(api).sort(), ["encode", "svgPath"]);
  assert.ok(Object.isFrozen(api));

  const link = "https://rendezvous.quillfen.app/s/AAAAAAAAAAAAAAAAAAAAAA#BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
  const inPage = api.encode(link);
  const inNode = QR.encode(link);
  assert.equal(inPage.version, inNode.version);
  assert.equal(inPage.mask, inNode.mask);
  assert.equal(api.svgPath(inPage).path, QR.svgPath(inNode).path);
  assert.equal(api.svgPath(inPage).side, QR.svgPath(inNode).side);
  assert.throws(() => api.encode("x".repeat(2332)), (err) => err.message === "text too long for a QR code");
});

test("as a module script it defines the same global", () => {
  const context = vm.createContext({ TextEncoder });
  // Module code runs in strict mode with no `this` and no `module`.
  vm.runInContext(`"use strict"; (function () { ${source}\n }).call(undefined);`, context);
  assert.equal(typeof context.QuillfenQR.encode, "function");
  assert.equal(context.QuillfenQR.svgPath(context.QuillfenQR.encode("")).side, 29);
});
