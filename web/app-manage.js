// Configuration page and shared form readers. The page itself is filled in
// by the service stack; the readers are used by several pages.
'use strict';

function cfgVal(sel) {
  const el = document.querySelector(sel);
  return el && el.value !== undefined && el.value !== null ? String(el.value) : '';
}

// parseInt reads the leading digits after an optional sign ("12px" is 12).
function cfgNum(sel) {
  const n = parseInt(cfgVal(sel), 10);
  return Number.isNaN(n) ? 0 : n;
}
