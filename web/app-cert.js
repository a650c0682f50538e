// Certificate page. The page itself is filled in by the websites subsystem;
// the pager below is shared by every page that lists in pages.
'use strict';

function certPagerHtml(page, total, size, attr, unit) {
  const per = Number(size) > 0 ? Number(size) : 1;
  const count = Math.max(1, Math.ceil((Number(total) || 0) / per));
  if (count <= 1) return '';
  const cur = Number(page) || 1;
  const name = 'data-' + attr;
  const btn = (target, label, extra, disabled) =>
    '<button type="button" class="btn btn-sm' + (extra ? ' ' + extra : '') + '" ' + name + '="' + target + '"' +
    (disabled ? ' disabled' : '') + '>' + esc(label) + '</button>';
  let html =
    '<div class="pager">' +
    '<span class="pager-info muted mono">共 ' + esc(total) + ' ' + esc(unit || '个域名') + ' / ' + count + ' 页</span>';
  html += btn(cur - 1, '上一页', '', cur <= 1);
  for (let p = Math.max(1, cur - 2); p <= Math.min(count, cur + 2); p++) {
    html += btn(p, String(p), p === cur ? 'btn-primary' : '', false);
  }
  html += btn(cur + 1, '下一页', '', cur >= count);
  return html + '</div>';
}
