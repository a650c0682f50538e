// File manager (filled in by the host tools) and the recycle-bin view, which
// the file manager's "回收站" button opens inside its own page.
'use strict';

// Opens the file manager at a root-relative folder: the folder links of the
// websites and Tomcat pages. The files page's loader takes the target.
function openFilesAt(folder) {
  state.filesTarget = folder || '';
  return goPage('files');
}

const RECYCLE_SOURCE_LABEL = {
  files: '文件管理',
  site: '网站管理',
  'cron-backup': '定时备份',
  tomcat: 'Tomcat应用',
};
const RECYCLE_PAGE_SIZE = 20;

function recycleTime(text) {
  if (!text) return '';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return String(text);
  const two = (n) => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' + two(d.getHours()) + ':' + two(d.getMinutes());
}

function recycleRowHtml(it) {
  const source = RECYCLE_SOURCE_LABEL[it.source] || '文件管理';
  return (
    '<tr data-id="' + esc(it.id) + '">' +
    '<td><input type="checkbox" class="rc-check" value="' + esc(it.id) + '"></td>' +
    '<td>' + (it.isDir ? '<span class="badge blue">目录</span>' : '<span class="badge">文件</span>') + '</td>' +
    '<td class="mono file-name">' + esc(it.name) + '</td>' +
    '<td class="mono muted" style="font-size:12px">' + (it.originalPath ? esc(it.originalPath) : '(根目录)') + '</td>' +
    '<td>' + esc(fmtSize(it.size)) + '</td>' +
    '<td>' + esc(recycleTime(it.deletedAt)) + '</td>' +
    '<td><span class="badge">' + esc(source) + '</span></td>' +
    '<td><div class="row-actions"><button type="button" class="btn btn-sm rc-restore">恢复</button>' +
    '<button type="button" class="btn btn-sm btn-danger rc-purge">彻底删除</button></div></td></tr>'
  );
}

function recyclePagerHtml(page, pages, total) {
  if (pages <= 1) return '';
  let html =
    '<div class="pager"><span class="muted">共 ' + esc(total) + ' 项 / ' + pages + ' 页</span>' +
    '<button type="button" id="rc-prev" class="btn btn-sm"' + (page <= 1 ? ' disabled' : '') + '>上一页</button>';
  for (let p = Math.max(1, page - 2); p <= Math.min(pages, page + 2); p++) {
    html += '<button type="button" class="btn btn-sm' + (p === page ? ' btn-primary' : '') + '" data-rc-page="' + p + '">' + p + '</button>';
  }
  return html + '<button type="button" id="rc-next" class="btn btn-sm"' + (page >= pages ? ' disabled' : '') + '>下一页</button></div>';
}

async function recycleAction(title, question, method, path, ids, fallback, page) {
  const ok = await confirmDialog(title, question);
  if (!ok) return;
  try {
    const res = await api(method, path, { ids });
    toast(res.message || fallback, 'ok');
    await renderRecycle(page);
  } catch (e) {
    toast(e.message, 'err');
  }
}

async function renderRecycle(page) {
  const cur = Number(page) > 0 ? Math.floor(Number(page)) : 1;
  let res;
  try {
    res = await api('GET', '/api/recycle?page=' + cur + '&size=' + RECYCLE_PAGE_SIZE);
  } catch (e) {
    toast(e.message, 'err');
    return;
  }
  const items = res.items || [];
  const total = Number(res.total) || 0;
  const pages = Math.max(1, Math.ceil(total / RECYCLE_PAGE_SIZE));
  const table = items.length
    ? '<div class="table-wrap"><table><thead><tr>' +
      '<th style="width:36px"><input type="checkbox" id="rc-sel-all"></th><th style="width:60px">类型</th><th>名称</th><th>原始路径</th>' +
      '<th style="width:100px">大小</th><th style="width:130px">删除时间</th><th style="width:90px">来源</th><th style="width:170px">操作</th>' +
      '</tr></thead><tbody>' + items.map(recycleRowHtml).join('') + '</tbody></table></div>'
    : '<div class="empty">回收站为空</div>';
  contentEl().innerHTML =
    '<div class="card"><div class="toolbar">' +
    '<button type="button" id="rc-back" class="btn">⬅️ 返回文件管理</button>' +
    '<button type="button" id="rc-refresh" class="btn btn-ghost">🔄 刷新</button>' +
    '<button type="button" id="rc-restore-sel" class="btn">恢复选中</button>' +
    '<button type="button" id="rc-del-sel" class="btn btn-danger">彻底删除选中</button>' +
    '<button type="button" id="rc-clear" class="btn btn-danger">🧹 清空回收站</button>' +
    '<span class="spacer"></span><span class="muted mono">回收站</span></div>' +
    '<div class="inline-note">提示：删除的文件、网站目录、定时备份文件、Tomcat 应用均会进入此处；可恢复到原路径，或彻底从磁盘删除。</div>' +
    table + recyclePagerHtml(cur, pages, total) + '</div>';

  const root = contentEl();
  const nameOf = (id) => {
    const it = items.find((x) => x.id === id);
    return it ? String(it.name === undefined || it.name === null ? '' : it.name) : '';
  };
  const checked = () => Array.from(root.querySelectorAll('.rc-check')).filter((c) => c.checked).map((c) => c.value);
  const syncSelection = () => {
    const boxes = root.querySelectorAll('.rc-check');
    const ids = checked();
    const restoreBtn = $('#rc-restore-sel', root);
    const delBtn = $('#rc-del-sel', root);
    restoreBtn.textContent = '恢复选中' + (ids.length ? ' (' + ids.length + ')' : '');
    delBtn.textContent = '彻底删除选中' + (ids.length ? ' (' + ids.length + ')' : '');
    restoreBtn.disabled = ids.length === 0;
    delBtn.disabled = ids.length === 0;
    const all = $('#rc-sel-all', root);
    if (all) {
      all.checked = boxes.length > 0 && ids.length === boxes.length;
      all.indeterminate = ids.length > 0 && ids.length < boxes.length;
    }
  };

  $('#rc-back', root).onclick = () => {
    const path = typeof filesState !== 'undefined' && filesState ? filesState.path || '' : '';
    if (typeof renderFiles === 'function') {
      Promise.resolve(renderFiles(path)).catch((e) => {
        contentEl().innerHTML = errorCard(e);
      });
    } else {
      goPage('files');
    }
  };
  $('#rc-refresh', root).onclick = () => renderRecycle(cur);
  $('#rc-clear', root).onclick = async () => {
    if (total === 0) {
      toast('回收站已为空', 'err');
      return;
    }
    const ok = await confirmDialog('清空回收站', '确定清空全部 ' + total + ' 项吗？此操作不可恢复。');
    if (!ok) return;
    try {
      const r = await api('POST', '/api/recycle/clear', {});
      toast(r.message || '已清空', 'ok');
      await renderRecycle(1);
    } catch (e) {
      toast(e.message, 'err');
    }
  };
  const all = $('#rc-sel-all', root);
  if (all) {
    all.onchange = () => {
      root.querySelectorAll('.rc-check').forEach((c) => {
        c.checked = all.checked;
      });
      syncSelection();
    };
  }
  root.querySelectorAll('.rc-check').forEach((c) => {
    c.onchange = syncSelection;
  });
  root.querySelectorAll('[data-rc-page]').forEach((btn) => {
    btn.onclick = () => renderRecycle(parseInt(btn.getAttribute('data-rc-page'), 10));
  });
  const prev = $('#rc-prev', root);
  if (prev) prev.onclick = () => renderRecycle(Math.max(1, cur - 1));
  const next = $('#rc-next', root);
  if (next) next.onclick = () => renderRecycle(Math.min(pages, cur + 1));

  root.querySelectorAll('tr[data-id]').forEach((row) => {
    const id = row.getAttribute('data-id');
    $('.rc-restore', row).onclick = () =>
      recycleAction('恢复', '确定恢复“' + nameOf(id) + '”到原路径吗？', 'POST', '/api/recycle/restore', [id], '已恢复', cur);
    $('.rc-purge', row).onclick = () =>
      recycleAction('彻底删除', '确定彻底删除“' + nameOf(id) + '”吗？此操作不可恢复。', 'DELETE', '/api/recycle', [id], '已彻底删除', cur);
  });
  $('#rc-restore-sel', root).onclick = () => {
    const ids = checked();
    if (!ids.length) {
      toast('请先勾选要恢复的项', 'err');
      return;
    }
    recycleAction('批量恢复', '确定恢复选中的 ' + ids.length + ' 项到原路径吗？', 'POST', '/api/recycle/restore', ids, '已恢复', cur);
  };
  $('#rc-del-sel', root).onclick = () => {
    const ids = checked();
    if (!ids.length) {
      toast('请先勾选要删除的项', 'err');
      return;
    }
    recycleAction('批量彻底删除', '确定彻底删除选中的 ' + ids.length + ' 项吗？此操作不可恢复。', 'DELETE', '/api/recycle', ids, '已彻底删除', cur);
  };
  syncSelection();
}
