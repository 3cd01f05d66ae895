// Records every event of the window and answers the test's questions through WebDriver.
"use strict";
const events = [];
const waiters = [];
window.events = events;

// The payload of the n-th event of that name, now or when it comes.
window.waitFor = (name, n = 1) =>
  new Promise((resolve) => {
    const check = () => {
      const got = events.filter((e) => e[0] === name);
      if (got.length < n) return false;
      resolve(got[n - 1][1]);
      return true;
    };
    if (!check()) waiters.push(check);
  });

for (const name of ["send", "receive", "kept", "keptShares", "external", "confirm-close", "drop"]) {
  window.quillfen.on(name, (payload) => {
    events.push([name, payload]);
    for (let i = waiters.length - 1; i >= 0; i--) if (waiters[i]()) waiters.splice(i, 1);
  });
}

window.hello = window.quillfen.call("Hello");
window.hello.then(async (h) => {
  if (document.readyState === "loading") await new Promise((r) => document.addEventListener("DOMContentLoaded", r));
  document.getElementById("status").textContent = "Hello answered: version " + h.version + ", open " + JSON.stringify(h.open);
});
const dark = matchMedia("(prefers-color-scheme: dark)");
const showScheme = () => {
  document.getElementById("scheme").textContent = dark.matches ? "Dark colour scheme" : "Light colour scheme";
};
dark.addEventListener("change", showScheme);
document.addEventListener("DOMContentLoaded", showScheme);

// The page takes drops itself, as the real page does, so the view does not try to open them.
for (const type of ["dragover", "drop"]) document.addEventListener(type, (e) => e.preventDefault());
