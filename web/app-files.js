// File manager and the recycle-bin view, which the file manager's "回收站"
// button opens inside its own page.
'use strict';

// Opens the file manager at a root-relative folder: the folder links of the
// websites and Tomcat pages. The files page's loader takes the target.
function openFilesAt(folder) {
  state.filesTarget = folder || '';
  return goPage('files');
}

// Starts the browser's download of a root-relative file under the name the
// server gives it (the scheduled-task page's backups use it too).
function downloadFile(path) {
  const a = document.createElement('a');
  a.href = '/api/files/download?path=' + encodeURIComponent(path || '');
  a.setAttribute('download', '');
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
}

// ---------------------------------------------------------------- file manager

// The selection is emptied at every render; the clipboard and the upload
// flag live as long as the document.
const filesState = { path: '', data: null, menu: null, uploading: false, sel: {}, clip: null, view: null };

const FS_ARCHIVE_ENDINGS = ['.zip', '.tar', '.tar.gz', '.tgz', '.tar.bz2', '.tbz2', '.gz', '.bz2'];
const FS_KIND_BADGES = {
  dir: ['目录', 'blue'],
  text: ['文本', 'green'],
  image: ['图片', 'amber'],
  video: ['视频', 'amber'],
  audio: ['音频', 'amber'],
  binary: ['文件', ''],
};
const FS_ENCODINGS = [
  ['utf-8', 'UTF-8'],
  ['utf-8-bom', 'UTF-8 BOM'],
  ['ansi', 'ANSI（中文 Windows 即 GBK）'],
  ['ascii', 'ASCII'],
  ['gbk', 'GBK（简体中文）'],
  ['big5', 'Big5（繁体中文）'],
  ['utf-16le', 'UTF-16 LE'],
  ['utf-16be', 'UTF-16 BE'],
];
const FS_PREVIEW = {
  image: ['png', 'jpg', 'jpeg', 'gif', 'bmp', 'webp', 'ico', 'svg'],
  video: ['mp4', 'webm', 'mov', 'mkv', 'avi', 'm4v'],
  audio: ['mp3', 'wav', 'ogg', 'm4a', 'flac', 'aac'],
};
const FS_BAD_NAME_CHARS = ['\\', '/', ':', '*', '?', '"', '<', '>', '|'];

const fsQuery = (p) => encodeURIComponent(p || '');
// A listed path names a byte of a name that is not UTF-8 (or a "\" in a
// name) as NUL and two hex digits; the server reads it back. An attribute
// cannot hold a NUL, so paths in attributes carry it as %00 (and % as %25).
const fsAttr = (p) => esc(String(p || '').replace(/[%\0]/g, (c) => (c === '%' ? '%25' : '%00')));
const fsFromAttr = (v) => String(v || '').replace(/%(25|00)/g, (m, h) => (h === '25' ? '%' : '\0'));
// A listed path for display: its bytes read as UTF-8 when they are, else as
// GBK (names that Chinese Windows tools wrote), as the listing's names are.
const fsUtf8 = new TextDecoder('utf-8', { fatal: true });
const fsGbk = new TextDecoder('gbk');
function fsShow(p) {
  const text = String(p || '');
  if (!text.includes('\0')) return text;
  // Element by element: a UTF-8 folder stays as it is beside a GBK name.
  return text.split('/').map(fsShowName).join('/');
}
function fsShowName(text) {
  if (!text.includes('\0')) return text;
  const bytes = [];
  for (const part of text.split(/(\0[0-9A-Fa-f]{2})/)) {
    if (/^\0[0-9A-Fa-f]{2}$/.test(part)) bytes.push(parseInt(part.slice(1), 16));
    else bytes.push(...new TextEncoder().encode(part));
  }
  const raw = new Uint8Array(bytes);
  try {
    return fsUtf8.decode(raw);
  } catch (e) {
    return fsGbk.decode(raw);
  }
}
const fsJoin = (dir, name) => (dir ? dir + '/' + name : name);
const fsBaseName = (p) => String(p || '').split('/').pop();
const fsIsArchive = (name) => FS_ARCHIVE_ENDINGS.some((e) => String(name).toLowerCase().endsWith(e));
const fsEncodingLabel = (v) => (FS_ENCODINGS.find((e) => e[0] === v) || [v, v])[1];

function fsPreviewKind(name) {
  const n = String(name);
  const dot = n.lastIndexOf('.');
  const ext = dot < 0 ? '' : n.slice(dot + 1).toLowerCase();
  return Object.keys(FS_PREVIEW).find((k) => FS_PREVIEW[k].includes(ext)) || '';
}

function fsEncodingOptions(selected) {
  return FS_ENCODINGS.map((e) => '<option value="' + e[0] + '"' + (e[0] === selected ? ' selected' : '') + '>' + esc(e[1]) + '</option>').join('');
}

// Local date and time as 20240501_093015.
function fsStamp() {
  const d = new Date();
  const two = (n) => String(n).padStart(2, '0');
  return d.getFullYear() + two(d.getMonth() + 1) + two(d.getDate()) + '_' + two(d.getHours()) + two(d.getMinutes()) + two(d.getSeconds());
}

// One file in its own multipart request, with progress. Resolves with the
// answer, rejects with the error the page shows.
function uploadFile(folder, file, onProgress, confirmed) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    const session = sessionSeq;
    xhr.open('POST', '/api/files/upload?path=' + fsQuery(folder) + (confirmed ? '&confirm=1' : ''));
    xhr.setRequestHeader('X-CSRF-Token', state.csrf || '');
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && onProgress) onProgress(e.loaded / e.total);
    };
    xhr.onload = () => {
      let data = null;
      try {
        data = xhr.responseText ? JSON.parse(xhr.responseText) : null;
      } catch (e) {
        data = null;
      }
      if (xhr.status === 401 && session === sessionSeq) showLogin();
      if (xhr.status >= 200 && xhr.status < 300 && !(data && data.ok === false)) {
        resolve(data || {});
        return;
      }
      reject(apiError(data && data.error ? String(data.error) : '上传失败 (' + xhr.status + ')', xhr.status, data));
    };
    xhr.onerror = () => reject(new Error('无法连接面板服务'));
    xhr.onabort = () => reject(new Error('上传已取消'));
    const form = new FormData();
    form.append('file', file, file.name);
    xhr.send(form);
  });
}

// A table of rows under its header cells, or the note for none. bodyId
// names a body that is filled later (rows then only tells whether any).
function listTableHtml(headCells, rows, emptyText, bodyId) {
  if (!rows.length) return '<div class="empty">' + esc(emptyText) + '</div>';
  const body = bodyId ? '<tbody id="' + bodyId + '">' : '<tbody>' + rows.join('');
  return '<div class="table-wrap"><table><thead><tr>' + headCells + '</tr></thead>' + body + '</tbody></table></div>';
}

function closeFilesMenu() {
  const m = filesState.menu;
  filesState.menu = null;
  if (!m) return;
  m.off();
  m.el.remove();
}

// Renders another folder from within the page; a failure leaves the view.
function filesGo(folder) {
  return Promise.resolve(renderFiles(folder)).catch((e) => toast(e.message, 'err'));
}
const filesRefresh = () => filesGo(filesState.path);

function fsRowHtml(e) {
  const badge = FS_KIND_BADGES[e.kind] || FS_KIND_BADGES.binary;
  const acts = e.dir
    ? '<button type="button" class="btn btn-sm" data-act="open">打开</button>'
    : '<button type="button" class="btn btn-sm" data-act="edit">编辑</button>' +
      '<button type="button" class="btn btn-sm" data-act="preview">预览</button>' +
      '<button type="button" class="btn btn-sm" data-act="download">下载</button>';
  return (
    '<tr data-path="' + fsAttr(e.path) + '">' +
    '<td><input type="checkbox" class="fm-check"></td>' +
    '<td><span class="badge' + (badge[1] ? ' ' + badge[1] : '') + '">' + badge[0] + '</span></td>' +
    '<td class="mono file-name">' + esc(e.name) +
    (e.nameEncoding === 'gbk' ? ' <span class="badge amber" title="名称不是 UTF-8，按 GBK 显示">GBK</span>' : '') +
    (e.link ? ' <span class="badge amber fm-link" title="符号链接">链接 → ' + esc(e.linkTarget || '') + '</span>' : '') + '</td>' +
    '<td>' + (e.dir ? '—' : esc(fmtSize(e.size))) + '</td>' +
    '<td>' + esc(e.modTime) + '</td>' +
    '<td><div class="row-actions">' + acts +
    '<button type="button" class="btn btn-sm" data-act="rename">重命名</button>' +
    '<button type="button" class="btn btn-sm btn-danger" data-act="delete">删除</button></div></td></tr>'
  );
}

function fsCrumbsHtml(path) {
  let html = '<button type="button" class="crumb" data-crumb="">根目录</button>';
  let acc = '';
  for (const seg of path ? path.split('/') : []) {
    acc = fsJoin(acc, seg);
    html += '<span class="crumb-sep">/</span><button type="button" class="crumb" data-crumb="' + fsAttr(acc) + '">' + esc(fsShow(seg)) + '</button>';
  }
  return html;
}

async function renderFiles(folder) {
  closeFilesMenu();
  const res = await api('GET', '/api/files?path=' + fsQuery(folder));
  filesState.data = res;
  filesState.path = res.path || '';
  const entries = fsSortEntries(res.entries || []);
  // The body is drawn by fsDrawRows once the table is in the page.
  const table = listTableHtml(
    '<th style="width:36px"><input type="checkbox" id="fm-all" title="全选/取消全选"></th><th style="width:70px">类型</th><th>名称</th>' +
      '<th style="width:100px">大小</th><th style="width:150px">修改时间</th><th style="width:330px">操作</th>',
    entries,
    '当前目录为空',
    'fm-rows'
  );
  contentEl().innerHTML =
    '<div class="card"><div class="toolbar">' +
    '<button type="button" id="fm-up" class="btn"' + (filesState.path ? '' : ' disabled') + '>⬅️ 上级目录</button>' +
    '<button type="button" id="fm-refresh" class="btn btn-ghost">🔄 刷新</button>' +
    '<button type="button" id="fm-recycle" class="btn btn-ghost">🗑 回收站</button>' +
    '<button type="button" id="fm-mkdir" class="btn">📁 新建文件夹</button>' +
    '<button type="button" id="fm-newfile" class="btn">📄 新建文件</button>' +
    '<button type="button" id="fm-copy" class="btn">复制选中</button>' +
    '<button type="button" id="fm-cut" class="btn">剪切选中</button>' +
    '<button type="button" id="fm-del" class="btn btn-danger">删除选中</button>' +
    '<button type="button" id="fm-zip" class="btn">打包选中</button>' +
    '<label id="fm-upload" class="btn btn-primary"' + (filesState.uploading ? ' style="opacity:.55;pointer-events:none"' : '') + '>📤 上传文件' +
    '<input type="file" id="fm-files" multiple style="display:none"></label>' +
    '<button type="button" id="fm-paste" class="btn">粘贴</button>' +
    '<button type="button" id="fm-clear" class="btn btn-ghost" title="清空剪贴板">✖️ 清除</button>' +
    '<span class="spacer"></span><span class="muted mono" id="fm-abs">' + esc(res.absPath) + '</span></div>' +
    '<div class="crumbs" id="fm-crumbs">' + fsCrumbsHtml(filesState.path) + '</div>' +
    '<div class="upload-panel hidden" id="fm-up-panel"><strong>上传进度</strong> <span class="muted" id="fm-up-sum"></span><div id="fm-up-rows"></div></div>' +
    table +
    '<div class="inline-note">提示：在文件行上点击右键可快速编辑、预览、下载、重命名或删除；图片、视频、音频可直接预览。</div></div>';
  filesState.sel = {};
  fsStartRows(entries);
  bindFiles(entries, res);
  syncFilesSelection();
}

// Folders first, then names without regard to case; each key is made once,
// not at every comparison (a folder can hold tens of thousands of items).
function fsSortEntries(list) {
  const keyed = list.map((e) => ({ e, dir: e.dir ? 0 : 1, key: String(e.name).toLowerCase() }));
  keyed.sort((a, b) => a.dir - b.dir || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
  return keyed.map((k) => k.e);
}

// ------------------------------------------------------------ visible rows
//
// Only the rows near the window are in the document: a folder of 50,000
// items would otherwise cost seconds to draw and hundreds of megabytes to
// hold. The rows above and below are stood in for by two spacers of their
// height, so the page scrolls as if all were there; everything that acts on
// rows (selection, the header check box, the cut dimming, the menu) works
// from filesState and the entry list, never from the rows drawn.

// A folder up to this size is drawn whole.
const FS_DRAW_ALL = 200;
// Rows drawn beyond each edge of the window, so that a scroll of a few
// rows needs no new drawing.
const FS_OVERSCAN = 40;

function fsStopRows() {
  const v = filesState.view;
  filesState.view = null;
  if (v) v.off();
}

function fsStartRows(entries) {
  fsStopRows();
  const tbody = $('#fm-rows', contentEl());
  if (!tbody) return;
  const byPath = new Map(entries.map((e) => [e.path, e]));
  const v = { entries, byPath, tbody, rowH: 41, first: -1, last: -1, pending: false };
  const onMove = () => {
    if (v.pending) return;
    v.pending = true;
    requestAnimationFrame(() => {
      v.pending = false;
      if (filesState.view !== v) return;
      if (!tbody.isConnected) return fsStopRows();
      fsDrawRows(false);
    });
  };
  window.addEventListener('scroll', onMove, { passive: true });
  window.addEventListener('resize', onMove);
  v.off = () => {
    window.removeEventListener('scroll', onMove);
    window.removeEventListener('resize', onMove);
  };
  filesState.view = v;
  fsDrawRows(true);
}

function fsPadRow(height) {
  return height > 0 ? '<tr class="fm-pad" aria-hidden="true"><td colspan="6" style="height:' + height + 'px;padding:0;border:0"></td></tr>' : '';
}

// Draws the rows around the window when it has left the rows drawn (or
// always, with force).
function fsDrawRows(force, remeasured) {
  const v = filesState.view;
  if (!v) return;
  const n = v.entries.length;
  let first = 0;
  let last = n;
  if (n > FS_DRAW_ALL) {
    const top = v.tbody.getBoundingClientRect().top;
    const from = Math.max(0, Math.floor(-top / v.rowH));
    const to = Math.min(n, Math.ceil((window.innerHeight - top) / v.rowH));
    if (!force && from >= v.first && to <= v.last) return;
    first = Math.max(0, Math.min(from, n) - FS_OVERSCAN);
    last = Math.min(n, Math.max(to, first) + FS_OVERSCAN);
  }
  v.first = first;
  v.last = last;
  v.tbody.innerHTML = fsPadRow(first * v.rowH) + v.entries.slice(first, last).map(fsRowHtml).join('') + fsPadRow((n - last) * v.rowH);
  fsSyncRows();
  if (n > FS_DRAW_ALL && last > first) {
    // Rows are as high as their styles make them: measured, and drawn again
    // when the estimate was off.
    const rows = v.tbody.querySelectorAll('tr[data-path]');
    const h = (rows[rows.length - 1].getBoundingClientRect().bottom - rows[0].getBoundingClientRect().top) / rows.length;
    if (!remeasured && h > 0 && Math.abs(h - v.rowH) > 0.5) {
      v.rowH = h;
      fsDrawRows(true, true);
    }
  }
}

// The drawn rows' check boxes and dimming, from the selection and the
// clipboard.
function fsSyncRows() {
  const v = filesState.view;
  if (!v) return;
  const clip = filesState.clip;
  const cut = clip && clip.op === 'cut' ? new Set(clip.paths) : null;
  v.tbody.querySelectorAll('tr[data-path]').forEach((row) => {
    const p = fsFromAttr(row.getAttribute('data-path'));
    row.style.opacity = cut && cut.has(p) ? '0.45' : '';
    $('.fm-check', row).checked = !!filesState.sel[p];
  });
}

function fsSelected() {
  return Object.keys(filesState.sel).filter((p) => filesState.sel[p]);
}

function syncFilesSelection() {
  const root = contentEl();
  const sel = fsSelected();
  const suffix = sel.length ? ' (' + sel.length + ')' : '';
  for (const [id, label] of [['#fm-zip', '打包选中'], ['#fm-copy', '复制选中'], ['#fm-cut', '剪切选中'], ['#fm-del', '删除选中']]) {
    const b = $(id, root);
    if (!b) return;
    b.textContent = label + suffix;
    b.disabled = sel.length === 0;
  }
  const clip = filesState.clip;
  const paste = $('#fm-paste', root);
  paste.disabled = !clip;
  paste.textContent = '粘贴' + (clip ? ' (' + clip.paths.length + ')' : '');
  paste.title = clip ? (clip.op === 'cut' ? '剪切：' : '复制：') + clip.paths.map(fsShow).join('、') : '';
  $('#fm-clear', root).style.display = clip ? '' : 'none';
  fsSyncRows();
  const total = filesState.view ? filesState.view.entries.length : 0;
  const all = $('#fm-all', root);
  if (all) {
    all.checked = total > 0 && sel.length === total;
    all.indeterminate = sel.length > 0 && sel.length < total;
  }
}

function fsOpenEntry(e) {
  if (e.dir) return filesGo(e.path);
  if (e.kind === 'image' || e.kind === 'video' || e.kind === 'audio') return previewFile(e.path);
  return openFsEditor(e.path);
}

function bindFiles(entries, res) {
  const root = contentEl();
  $('#fm-up', root).onclick = () => filesGo(res.parent === '.' ? '' : res.parent || '');
  $('#fm-refresh', root).onclick = filesRefresh;
  $('#fm-recycle', root).onclick = () => renderRecycle(1);
  $('#fm-mkdir', root).onclick = fsNewFolder;
  $('#fm-newfile', root).onclick = fsNewFile;
  $('#fm-copy', root).onclick = () => fsClip('copy', fsSelected());
  $('#fm-cut', root).onclick = () => fsClip('cut', fsSelected());
  $('#fm-del', root).onclick = fsDeleteSelected;
  $('#fm-zip', root).onclick = fsPackDialog;
  $('#fm-paste', root).onclick = () => fsPaste(filesState.path);
  $('#fm-clear', root).onclick = () => {
    filesState.clip = null;
    syncFilesSelection();
    toast('剪贴板已清空', 'ok');
  };
  $('#fm-files', root).onchange = (ev) => fsUpload(ev.target);
  root.querySelectorAll('[data-crumb]').forEach((b) => {
    b.onclick = () => filesGo(fsFromAttr(b.getAttribute('data-crumb')));
  });
  const all = $('#fm-all', root);
  if (all) {
    all.onchange = () => {
      entries.forEach((e) => {
        filesState.sel[e.path] = all.checked;
      });
      syncFilesSelection();
    };
  }
  // One handler of each kind for all rows, drawn or drawn later.
  const tbody = $('#fm-rows', root);
  if (!tbody) return;
  const entryOf = (ev) => {
    const row = ev.target.closest('tr[data-path]');
    return row && filesState.view ? filesState.view.byPath.get(fsFromAttr(row.getAttribute('data-path'))) : null;
  };
  tbody.onchange = (ev) => {
    const e = ev.target.classList.contains('fm-check') && entryOf(ev);
    if (!e) return;
    filesState.sel[e.path] = ev.target.checked;
    syncFilesSelection();
  };
  tbody.ondblclick = (ev) => {
    const e = entryOf(ev);
    if (!e || ev.target.closest('.fm-check') || ev.target.closest('button')) return;
    fsOpenEntry(e);
  };
  tbody.oncontextmenu = (ev) => {
    const e = entryOf(ev);
    if (e) openFilesMenu(ev, e);
  };
  tbody.onclick = (ev) => {
    const b = ev.target.closest('[data-act]');
    const e = b && entryOf(ev);
    if (e) fsAction(b.getAttribute('data-act'), e);
  };
}

function fsAction(act, e) {
  const acts = {
    open: () => filesGo(e.path),
    edit: () => openFsEditor(e.path),
    preview: () => previewFile(e.path),
    download: () => downloadFile(e.path),
    rename: () => fsRename(e),
    delete: () => fsDelete(e),
    extractHere: () => fsExtract(e.path, filesState.path),
    extractTo: () => fsExtractDialog(e),
    copy: () => fsClip('copy', [e.path]),
    cut: () => fsClip('cut', [e.path]),
    pasteInto: () => fsPaste(e.path),
  };
  return acts[act]();
}

function openFilesMenu(ev, e) {
  ev.preventDefault();
  closeFilesMenu();
  const items = e.dir ? [['打开目录', 'open']] : [['编辑文件', 'edit'], ['预览文件', 'preview'], ['下载文件', 'download']];
  if (!e.dir && fsIsArchive(e.name)) items.push(['解压到当前目录', 'extractHere'], ['解压到指定目录…', 'extractTo']);
  items.push(['复制', 'copy'], ['剪切', 'cut']);
  if (e.dir && filesState.clip) items.push(['粘贴到此处（' + filesState.clip.paths.length + ' 项）', 'pasteInto']);
  items.push(['重命名', 'rename'], ['删除', 'delete']);
  const menu = document.createElement('div');
  menu.className = 'ctx-menu';
  menu.id = 'fm-menu';
  for (const [label, act] of items) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'ctx-item';
    b.textContent = label;
    b.onclick = (click) => {
      click.stopPropagation();
      closeFilesMenu();
      fsAction(act, e);
    };
    menu.appendChild(b);
  }
  document.body.appendChild(menu);
  const box = menu.getBoundingClientRect();
  const left = Math.max(8, Math.min(ev.clientX, window.innerWidth - 8 - box.width));
  const top = Math.max(8, Math.min(ev.clientY, window.innerHeight - 8 - box.height));
  menu.style.left = left + 'px';
  menu.style.top = top + 'px';
  const onDown = (d) => {
    if (!menu.contains(d.target)) closeFilesMenu();
  };
  const onKey = (k) => {
    if (k.key === 'Escape') closeFilesMenu();
  };
  document.addEventListener('mousedown', onDown, true);
  document.addEventListener('keydown', onKey);
  filesState.menu = {
    el: menu,
    off: () => {
      document.removeEventListener('mousedown', onDown, true);
      document.removeEventListener('keydown', onKey);
    },
  };
}

function fsClip(op, paths) {
  const word = op === 'cut' ? '剪切' : '复制';
  if (!paths.length) {
    toast('请先勾选要' + word + '的项', 'err');
    return;
  }
  filesState.clip = { op, paths: paths.slice() };
  syncFilesSelection();
  toast('已' + word + ' ' + paths.length + ' 项，切换到目标目录后点击“粘贴”', 'ok');
}

async function fsPaste(dest) {
  const clip = filesState.clip;
  if (!clip) {
    toast('剪贴板为空', 'err');
    return;
  }
  let res;
  try {
    res = await fsCertWarned((confirmed) => api('POST', '/api/files/paste', { op: clip.op, paths: clip.paths, dest, confirm: confirmed }));
  } catch (e) {
    toastError(e);
    return;
  }
  if (!res) return;
  toast(res.message || '已完成', 'ok');
  if (clip.op === 'cut' && filesState.clip === clip) filesState.clip = null;
  await filesRefresh();
}

// A dialog whose confirm button runs act(box); it closes only when act
// answers true.
function fsDialog(title, body, okLabel, act, wide) {
  const box = openModal(
    title,
    body,
    '<button type="button" class="btn btn-ghost" data-close>取消</button><button type="button" id="fd-ok" class="btn btn-primary">' + esc(okLabel) + '</button>',
    wide
  );
  const ok = $('#fd-ok', box);
  ok.onclick = async () => {
    const done = await withBusy(ok, () => act(box));
    if (done) closeModal();
  };
  return box;
}

// A dialog with a name field whose confirm posts the name; it stays open
// after a failure.
function fsNameDialog(title, fieldsHtml, okLabel, emptyMsg, url, bodyOf, doneMsg) {
  return fsDialog(title, fieldsHtml, okLabel, async (box) => {
    const name = $('#fd-name', box).value.trim();
    if (!name) {
      toast(emptyMsg, 'err');
      return false;
    }
    let res;
    try {
      res = await fsCertWarned((confirmed) => api('POST', url, Object.assign(bodyOf(name), confirmed ? { confirm: true } : {})));
    } catch (e) {
      toastError(e);
      return false;
    }
    if (!res) return true;
    toast(res.message || doneMsg, 'ok');
    filesRefresh();
    return true;
  });
}

function fsNewFolder() {
  const box = fsNameDialog(
    '新建文件夹',
    '<div class="field"><label>文件夹名称</label><input id="fd-name" placeholder="例如 uploads"></div>',
    '创建',
    '请填写文件夹名称',
    '/api/files/mkdir',
    (name) => ({ path: filesState.path, name }),
    '文件夹已创建'
  );
  $('#fd-name', box).focus();
}

// read names the state the editor loaded the file in (version, modTime,
// size): a file changed since, by another editor or by a site's own code,
// answers 409, and onStale lets the administrator choose what happens.
// A certificate or key a site uses is overwritten only once confirmed.
async function fsSaveText(path, content, encoding, read, onStale) {
  let res;
  try {
    res = await fsCertWarned((confirmed) =>
      api('PUT', '/api/files?path=' + fsQuery(path) + (confirmed ? '&confirm=1' : ''), Object.assign({ content, encoding }, read || {})));
  } catch (e) {
    if (e.status === 409 && onStale) onStale(e.message);
    else toastError(e);
    return false;
  }
  if (!res) return false;
  toast((res.message || '文件已保存') + '（编码：' + fsEncodingLabel(encoding) + '）', 'ok');
  filesRefresh();
  return true;
}

// The choice a stale save leaves in the editor, the edited text kept:
// write it over the newer file, or load the file as it is now.
function fsOfferStaleChoice(box, path, message, save) {
  let bar = $('.fs-stale', box);
  if (!bar) {
    bar = document.createElement('div');
    bar.className = 'inline-note warn fs-stale';
    $('.modal-body', box).prepend(bar);
  }
  bar.innerHTML =
    '<div>' + esc(message) + '</div><div style="margin-top:8px;display:flex;gap:8px">' +
    '<button type="button" class="btn btn-sm btn-danger" data-stale="overwrite">覆盖保存</button>' +
    '<button type="button" class="btn btn-sm btn-ghost" data-stale="reload">重新加载（放弃本次修改）</button></div>';
  const overwrite = $('[data-stale="overwrite"]', bar);
  overwrite.onclick = async () => {
    if (await withBusy(overwrite, () => save(null))) closeModal();
  };
  $('[data-stale="reload"]', bar).onclick = () => openFsEditor(path);
}

function fsNewFile() {
  const box = fsDialog('新建文件', '<div class="field"><label>文件名称</label><input id="fd-name" placeholder="例如 index.html / notes.txt"></div>', '完成', async (b) => {
    const name = $('#fd-name', b).value.trim();
    if (!name) {
      toast('请填写文件名称', 'err');
      return false;
    }
    if (FS_BAD_NAME_CHARS.some((c) => name.includes(c))) {
      toast('文件名不能包含 ' + FS_BAD_NAME_CHARS.join(' ') + ' 字符', 'err');
      return false;
    }
    const taken = ((filesState.data && filesState.data.entries) || []).some((e) => String(e.name).toLowerCase() === name.toLowerCase());
    if (taken) {
      toast('当前目录已存在同名文件或目录', 'err');
      return false;
    }
    // The dialog is replaced by the content editor, which then owns it.
    setTimeout(() => fsNewFileContent(fsJoin(filesState.path, name), name), 0);
    return true;
  });
  const input = $('#fd-name', box);
  input.onkeydown = (ev) => {
    if (ev.key === 'Enter') $('#fd-ok', box).click();
  };
  setTimeout(() => input.focus(), 50);
}

function fsEditorBody(info, label, content, placeholder) {
  return (
    '<div class="muted mono" style="margin-bottom:8px">' + esc(info) + '</div>' +
    '<div class="field"><label>' + esc(label) + '</label><select id="fd-enc">' + fsEncodingOptions(content.encoding) + '</select></div>' +
    '<textarea id="fd-text" class="editor" spellcheck="false" style="min-height:50vh"' + (placeholder ? ' placeholder="' + esc(placeholder) + '"' : '') + '>' + esc(content.text) + '</textarea>'
  );
}

// The line end a text mostly uses.
function fsLineEnd(text) {
  const count = { '\r\n': 0, '\r': 0, '\n': 0 };
  for (const e of text.match(/\r\n|\r|\n/g) || []) count[e]++;
  return ['\r\n', '\r'].reduce((best, e) => (count[e] > count[best] ? e : best), '\n');
}

// For each line of b, the index of the same untouched line of a, or -1: a
// shortest edit script (Myers) between the two, after their common head and
// tail. Texts that differ in more than FS_DIFF_LIMIT lines match only there.
const FS_DIFF_LIMIT = 2000;
function fsMatchLines(a, b) {
  const match = new Array(b.length).fill(-1);
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) match[head] = head++;
  let ea = a.length;
  let eb = b.length;
  while (ea > head && eb > head && a[ea - 1] === b[eb - 1]) match[--eb] = --ea;
  const n = ea - head;
  const m = eb - head;
  if (!n || !m) return match;
  const max = Math.min(n + m, FS_DIFF_LIMIT);
  const off = max + 1;
  const v = new Int32Array(2 * max + 3);
  const trace = [];
  const down = (w, k, d) => k === -d || (k !== d && w[off + k - 1] < w[off + k + 1]);
  for (let d = 0; d <= max; d++) {
    trace.push(v.slice());
    for (let k = -d; k <= d; k += 2) {
      let x = down(v, k, d) ? v[off + k + 1] : v[off + k - 1] + 1;
      let y = x - k;
      while (x < n && y < m && a[head + x] === b[head + y]) {
        x++;
        y++;
      }
      v[off + k] = x;
      if (x < n || y < m) continue;
      for (let e = d; e >= 0; e--) {
        const w = trace[e];
        const kk = x - y;
        const prevK = e === 0 ? kk : down(w, kk, e) ? kk + 1 : kk - 1;
        const prevX = e === 0 ? 0 : w[off + prevK];
        const prevY = prevX - prevK;
        while (x > prevX && y > prevY) match[head + --y] = head + --x;
        x = prevX;
        y = prevY;
      }
      return match;
    }
  }
  return match;
}

// The editor's text area turns every line end into "\n". A save puts the
// file's own back: an untouched line keeps the end it had, so a file that
// mixes CRLF and LF keeps every minority end; a new or changed line takes
// the end the file mostly uses.
function fsWithLineEnds(original, edited) {
  const ends = original.match(/\r\n|\r|\n/g) || [];
  const major = fsLineEnd(original);
  const lines = edited.split(/\r\n|\r|\n/);
  const match = fsMatchLines(original.split(/\r\n|\r|\n/), lines);
  let out = '';
  lines.forEach((line, i) => {
    out += line;
    if (i < lines.length - 1) out += match[i] >= 0 && match[i] < ends.length ? ends[match[i]] : major;
  });
  return out;
}

function fsNewFileContent(path, name) {
  fsDialog('新建文件 · ' + name, fsEditorBody(path, '文件编码', { encoding: 'utf-8', text: '' }, '在此输入文件内容…'), '完成', (box) =>
    fsSaveText(path, $('#fd-text', box).value, $('#fd-enc', box).value), true);
}

async function openFsEditor(path) {
  const res = await requestOrToast('GET', '/api/files/read?path=' + fsQuery(path));
  if (!res) return;
  if (res.tooLarge) {
    toast('文件超过 4MB，暂不支持在线编辑，请下载后修改', 'err');
    return;
  }
  if (res.content === undefined || res.content === null) {
    previewFile(path);
    return;
  }
  const enc = String(res.encoding || '').toLowerCase();
  const encoding = FS_ENCODINGS.some((e) => e[0] === enc) ? enc : 'utf-8';
  const asRead = { version: res.version, modTime: res.modTime, size: res.size };
  const save = (box, read) =>
    fsSaveText(path, fsWithLineEnds(res.content, $('#fd-text', box).value), $('#fd-enc', box).value, read, (message) =>
      fsOfferStaleChoice(box, path, message, (again) => save(box, again))
    );
  fsDialog(
    '编辑文件 · ' + (res.name || fsShow(fsBaseName(path))),
    fsEditorBody((res.absPath || fsShow(path)) + ' · ' + fmtSize(res.size) +
      (res.link ? ' · 符号链接 → ' + (res.linkTarget || '') + '（保存会被拒绝，不会写入它指向的文件）' : ''),
      '文件编码（保存时按所选编码写入）', { encoding, text: res.content }),
    '保存',
    (box) => save(box, asRead),
    true
  );
}

function previewFile(path) {
  const name = fsShow(fsBaseName(path));
  const src = '/api/files/raw?path=' + fsQuery(path);
  const kind = fsPreviewKind(name);
  const media = {
    image: '<img src="' + esc(src) + '" alt="">',
    video: '<video src="' + esc(src) + '" controls autoplay></video>',
    audio: '<audio src="' + esc(src) + '" controls autoplay></audio>',
  };
  const box = openModal(
    '预览 · ' + name,
    '<div class="preview-box">' + (media[kind] || '<div class="muted">该文件类型不支持在线预览，可下载后查看。</div>') + '</div>' +
      '<div class="muted mono" style="margin-top:8px">' + esc(fsShow(path)) + '</div>',
    '<button type="button" class="btn btn-ghost" data-close>关闭</button><button type="button" id="fp-download" class="btn btn-primary">下载</button>',
    true
  );
  $('#fp-download', box).onclick = () => downloadFile(path);
}

function fsRename(e) {
  const box = fsNameDialog(
    '重命名',
    '<div class="field"><label>原名称</label><input disabled value="' + esc(e.name) + '"></div>' +
      '<div class="field"><label>新名称</label><input id="fd-name" value="' + esc(e.name) + '"></div>',
    '确定',
    '请填写新名称',
    '/api/files/rename',
    (name) => ({ path: e.path, name }),
    '已重命名'
  );
  $('#fd-name', box).focus();
}

function isCertInUse(err) {
  return !!(err && err.status === 409 && err.data && Array.isArray(err.data.inUse));
}

// A rename, move or overwrite the panel answers with 409 and "inUse" takes
// away or replaces a certificate that sites use: it goes only once that
// warning is confirmed. send(confirmed) makes the request; null when the
// warning was declined.
async function fsCertWarned(send) {
  try {
    return await send(false);
  } catch (err) {
    if (!isCertInUse(err)) throw err;
    if (!(await confirmDialog('证书正在使用', err.message))) return null;
    return send(true);
  }
}

// An upload that would replace a certificate in use waits in its row for
// the user to overwrite it anyway.
function offerUploadOverwrite(row, target, file) {
  const status = $('.fm-up-status', row);
  const btn = document.createElement('button');
  btn.type = 'button';
  btn.className = 'btn btn-sm btn-danger';
  btn.textContent = '仍然覆盖';
  btn.onclick = async () => {
    btn.remove();
    status.textContent = '上传中';
    try {
      await uploadFile(target, file, null, true);
      status.textContent = '已完成';
      $('.fm-up-pct', row).textContent = '100%';
      if (state.page === 'files' && filesState.path === target) filesRefresh();
    } catch (e) {
      status.textContent = e.message || '上传失败';
    }
  };
  status.appendChild(btn);
}

// A delete the panel answers with 409 and "inUse" takes away a certificate
// that sites use: it goes ahead only once that warning is confirmed too.
async function fsDeleteWarned(path) {
  try {
    return await api('DELETE', '/api/files?path=' + fsQuery(path));
  } catch (err) {
    if (err.status !== 409 || !err.data || !Array.isArray(err.data.inUse)) throw err;
    if (!(await confirmDialog('证书正在使用', err.message))) return null;
    return api('DELETE', '/api/files?path=' + fsQuery(path) + '&confirm=1');
  }
}

async function fsDelete(e) {
  const ok = await confirmDialog('删除', '确定删除“' + e.name + '”吗？将移入回收站，可在回收站中恢复。');
  if (!ok) return;
  let res;
  try {
    res = await fsDeleteWarned(e.path);
  } catch (err) {
    toastError(err);
    return;
  }
  if (!res) return;
  toast(res.message || '已删除', 'ok');
  await filesRefresh();
}

// A batch that holds a certificate sites use goes only once that warning is
// confirmed too; null when it is not.
async function fsDeleteBatchWarned(paths) {
  try {
    return await api('POST', '/api/files/delete', { paths });
  } catch (err) {
    if (err.status !== 409 || !err.data || !Array.isArray(err.data.inUse)) throw err;
    if (!(await confirmDialog('证书正在使用', err.message))) return null;
    return api('POST', '/api/files/delete', { paths, confirm: true });
  }
}

// The selection goes to the server in batches, each one request, so that
// the page can show how far a long deletion has come.
const FS_DELETE_BATCH = 1000;

async function fsDeleteSelected() {
  const paths = fsSelected();
  if (!paths.length) {
    toast('请先勾选要删除的项', 'err');
    return;
  }
  const ok = await confirmDialog('批量删除', '确定删除选中的 ' + paths.length + ' 项吗？将移入回收站，可在回收站中恢复。');
  if (!ok) return;
  let done = 0;
  let failed = 0;
  const button = document.getElementById('fm-del');
  if (paths.length > FS_DELETE_BATCH) toast('正在删除，请稍候…');
  for (let at = 0; at < paths.length; at += FS_DELETE_BATCH) {
    const batch = paths.slice(at, at + FS_DELETE_BATCH);
    if (button) {
      button.disabled = true;
      button.textContent = '正在删除 ' + at + ' / ' + paths.length;
    }
    try {
      const res = await fsDeleteBatchWarned(batch);
      if (!res) break;
      done += Number(res.done) || 0;
      failed += Number(res.failed) || 0;
    } catch (e) {
      failed += batch.length;
    }
  }
  if (failed) toast('删除完成：成功 ' + done + ' 项，失败 ' + failed + ' 项', 'err');
  else toast('已删除 ' + done + ' 项', 'ok');
  await filesRefresh();
}

async function fsExtract(path, target) {
  toast('正在解压，请稍候…');
  const res = await requestOrToast('POST', '/api/files/extract', { path, target });
  if (!res) return;
  toast(res.message || '解压完成', 'ok');
  await filesRefresh();
}

function fsExtractDialog(e) {
  const box = openModal(
    '解压 · ' + e.name,
    '<div class="field"><label>解压到目录（相对面板根目录，留空为当前目录）</label>' +
      '<input id="fx-target" value="' + esc(filesState.path) + '" placeholder="例如 panel/backup 或留空；按回车刷新下方目录"></div>' +
      '<div class="inline-note">可直接修改上面的路径后按回车；也可在下方目录中点击进入，点击路径中任意一级可跳回。</div>' +
      '<div id="fx-picker" style="max-height:230px;overflow:auto;border:1px solid var(--line);border-radius:10px;padding:8px"></div>',
    '<button type="button" class="btn btn-ghost" data-close>取消</button><button type="button" id="fx-ok" class="btn btn-primary">解压</button>'
  );
  const input = $('#fx-target', box);
  const picker = $('#fx-picker', box);
  const beginLoad = loadSequence();
  const load = async (raw) => {
    const p = String(raw || '').trim().replace(/\\/g, '/').replace(/^\/+|\/+$/g, '');
    input.value = p;
    const newest = beginLoad();
    picker.innerHTML = '<div class="muted">加载中…</div>';
    let res;
    try {
      res = await api('GET', '/api/files?path=' + fsQuery(p));
    } catch (err) {
      if (newest()) picker.innerHTML = '<div style="color:var(--danger, #d33)">' + esc(err.message) + '</div>';
      return;
    }
    if (!newest()) return;
    const cur = res.path || '';
    let bar = '<a href="#" data-go="">根目录</a>';
    let acc = '';
    for (const seg of cur ? cur.split('/') : []) {
      acc = fsJoin(acc, seg);
      bar += ' / <a href="#" data-go="' + fsAttr(acc) + '">' + esc(fsShow(seg)) + '</a>';
    }
    const dirs = (res.entries || []).filter((x) => x.dir);
    picker.innerHTML =
      '<div>' + bar + '</div><div class="muted mono" style="font-size:12px">' + esc(res.absPath) + '</div>' +
      (cur ? '<div><a href="#" data-go="' + fsAttr(res.parent === '.' ? '' : res.parent || '') + '">⬆ ..（上级目录）</a></div>' : '') +
      (dirs.length
        ? dirs.map((d) => '<div><a href="#" data-go="' + fsAttr(d.path) + '">📁 ' + esc(d.name) + '</a></div>').join('')
        : '<div class="muted">（该目录下没有子目录）</div>');
    picker.querySelectorAll('[data-go]').forEach((a) => {
      a.onclick = (ev) => {
        ev.preventDefault();
        load(fsFromAttr(a.getAttribute('data-go')));
      };
    });
  };
  input.onkeydown = (ev) => {
    if (ev.key === 'Enter') load(input.value);
  };
  $('#fx-ok', box).onclick = () => {
    const target = input.value.trim();
    closeModal();
    fsExtract(e.path, target);
  };
  load(input.value);
}

function fsPackDialog() {
  const paths = fsSelected();
  if (!paths.length) {
    toast('请先勾选要打包的文件或目录', 'err');
    return;
  }
  const names = paths.slice(0, 8).map(fsBaseName).join('、') + (paths.length > 8 ? ' 等 ' + paths.length + ' 项' : '');
  const box = openModal(
    '打包为 ZIP',
    '<div class="field"><label>压缩包名称（保存到当前目录）</label><input id="fz-name" value="archive_' + fsStamp() + '.zip"></div>' +
      '<div class="inline-note" id="fz-note">将打包：' + esc(names) + '</div>',
    '<button type="button" class="btn btn-ghost" data-close>取消</button><button type="button" id="fz-ok" class="btn btn-primary">开始打包</button>'
  );
  $('#fz-ok', box).onclick = async () => {
    const name = $('#fz-name', box).value.trim();
    if (!name) {
      toast('请填写压缩包名称', 'err');
      return;
    }
    closeModal();
    toast('正在打包，请稍候…');
    const res = await requestOrToast('POST', '/api/files/zip', { dir: filesState.path, paths, name });
    if (!res) return;
    toast(res.message || '打包完成', 'ok');
    await filesRefresh();
  };
}

function fsUploadRow(file) {
  const row = document.createElement('div');
  row.className = 'fm-up-row';
  row.style.margin = '8px 0';
  row.innerHTML =
    '<div style="display:flex;gap:10px"><span class="mono fm-up-name"></span><span class="muted">' + esc(fmtSize(file.size)) + '</span>' +
    '<span class="spacer" style="flex:1"></span><span class="fm-up-status">等待中</span><span class="fm-up-pct" style="width:48px;text-align:right">0%</span></div>' +
    '<div class="upload-bar"><i style="width:0%"></i></div>';
  $('.fm-up-name', row).textContent = file.name;
  return row;
}

async function fsUpload(input) {
  const files = Array.from(input.files || []);
  if (!files.length) return;
  if (filesState.uploading) {
    input.value = '';
    toast('正在上传，请等待当前任务完成', 'err');
    return;
  }
  const target = filesState.path;
  input.value = '';
  filesState.uploading = true;
  const root = contentEl();
  const button = $('#fm-upload', root);
  const dim = (on) => {
    const b = $('#fm-upload', contentEl()) || button;
    b.style.opacity = on ? '.55' : '';
    b.style.pointerEvents = on ? 'none' : '';
  };
  dim(true);
  const panel = $('#fm-up-panel', root);
  const rows = $('#fm-up-rows', root);
  const sum = $('#fm-up-sum', root);
  panel.classList.remove('hidden');
  rows.innerHTML = '';
  const rowEls = files.map((f) => rows.appendChild(fsUploadRow(f)));
  let ok = 0;
  let failed = 0;
  let firstError = '';
  const summary = () => {
    sum.textContent = '共 ' + files.length + ' 个文件' + (ok || failed ? ' · 成功 ' + ok : '') + (failed ? ' · 失败 ' + failed : '');
  };
  summary();
  for (let i = 0; i < files.length; i++) {
    const row = rowEls[i];
    const bar = $('.upload-bar > i', row);
    const pct = $('.fm-up-pct', row);
    const status = $('.fm-up-status', row);
    status.textContent = '上传中';
    try {
      await uploadFile(target, files[i], (f) => {
        const n = Math.min(99, Math.floor(f * 100));
        bar.style.width = n + '%';
        pct.textContent = n + '%';
      });
      ok++;
      bar.style.width = '100%';
      pct.textContent = '100%';
      status.textContent = '已完成';
    } catch (e) {
      failed++;
      if (!firstError) firstError = e.message;
      bar.style.width = '100%';
      pct.textContent = '失败';
      status.textContent = e.message || '上传失败';
      if (isCertInUse(e)) offerUploadOverwrite(row, target, files[i]);
    }
    summary();
  }
  filesState.uploading = false;
  dim(false);
  if (!failed) {
    toast('已上传 ' + ok + ' 个文件', 'ok');
    if (state.page === 'files' && filesState.path === target) filesRefresh();
  } else if (ok) {
    toast('已上传 ' + ok + ' 个，' + failed + ' 个失败：' + firstError, 'err');
  } else {
    toast('上传失败：' + firstError, 'err');
  }
}

const RECYCLE_SOURCE_LABEL = {
  files: '文件管理',
  site: '网站管理',
  'cron-backup': '定时备份',
  tomcat: 'Tomcat应用',
};
const RECYCLE_PAGE_SIZE = 20;
const beginRecycleLoad = loadSequence();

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
    '<td class="mono muted" style="font-size:12px">' + (it.originalPath ? esc(fsShow(it.originalPath)) : '(根目录)') + '</td>' +
    '<td>' + esc(fmtSize(it.size)) + '</td>' +
    '<td>' + esc(recycleTime(it.deletedAt)) + '</td>' +
    '<td><span class="badge">' + esc(source) + '</span></td>' +
    '<td><div class="row-actions"><button type="button" class="btn btn-sm rc-restore">恢复</button>' +
    '<button type="button" class="btn btn-sm btn-danger rc-purge">彻底删除</button></div></td></tr>'
  );
}

async function recycleAction(title, question, method, path, ids, fallback, page) {
  const ok = await confirmDialog(title, question);
  if (!ok) return;
  const res = await requestOrToast(method, path, { ids });
  if (!res) return;
  toast(res.message || fallback, 'ok');
  await renderRecycle(page);
}

function recycleHtml(items, page, total) {
  const table = listTableHtml(
    '<th style="width:36px"><input type="checkbox" id="rc-sel-all"></th><th style="width:60px">类型</th><th>名称</th><th>原始路径</th>' +
      '<th style="width:100px">大小</th><th style="width:130px">删除时间</th><th style="width:90px">来源</th><th style="width:170px">操作</th>',
    items.map(recycleRowHtml),
    '回收站为空'
  );
  return (
    '<div class="card"><div class="toolbar">' +
    '<button type="button" id="rc-back" class="btn">⬅️ 返回文件管理</button>' +
    '<button type="button" id="rc-refresh" class="btn btn-ghost">🔄 刷新</button>' +
    '<button type="button" id="rc-restore-sel" class="btn">恢复选中</button>' +
    '<button type="button" id="rc-del-sel" class="btn btn-danger">彻底删除选中</button>' +
    '<button type="button" id="rc-clear" class="btn btn-danger">🧹 清空回收站</button>' +
    '<span class="spacer"></span><span class="muted mono">回收站</span></div>' +
    '<div class="inline-note">提示：删除的文件、网站目录、定时备份文件、Tomcat 应用均会进入此处；可恢复到原路径，或彻底从磁盘删除。</div>' +
    table + certPagerHtml(page, total, RECYCLE_PAGE_SIZE, 'rc-page', '项', 'rc') + '</div>'
  );
}

// The selection buttons count the checked rows; the head's box shows whether
// all, some or none are checked.
function bindRecycleSelection(root) {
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
  syncSelection();
  return checked;
}

function bindRecycle(root, items, page, total) {
  const nameOf = (id) => {
    const it = items.find((x) => x.id === id);
    return it ? String(it.name === undefined || it.name === null ? '' : it.name) : '';
  };
  const checked = bindRecycleSelection(root);

  $('#rc-back', root).onclick = () => {
    Promise.resolve(renderFiles(filesState.path || '')).catch((e) => {
      contentEl().innerHTML = errorCard(e);
    });
  };
  $('#rc-refresh', root).onclick = () => renderRecycle(page);
  $('#rc-clear', root).onclick = async () => {
    if (total === 0) {
      toast('回收站已为空', 'err');
      return;
    }
    const ok = await confirmDialog('清空回收站', '确定清空全部 ' + total + ' 项吗？此操作不可恢复。');
    if (!ok) return;
    // What could not be removed stays listed: the page shows what is left.
    const r = await requestOrToast('POST', '/api/recycle/clear', {});
    if (r) toast(r.message || '已清空', 'ok');
    await renderRecycle(1);
  };
  const view = { page };
  bindPagerButtons(root, 'rc-page', view, () => renderRecycle(view.page));

  root.querySelectorAll('tr[data-id]').forEach((row) => {
    const id = row.getAttribute('data-id');
    $('.rc-restore', row).onclick = () =>
      recycleAction('恢复', '确定恢复“' + nameOf(id) + '”到原路径吗？', 'POST', '/api/recycle/restore', [id], '已恢复', page);
    $('.rc-purge', row).onclick = () =>
      recycleAction('彻底删除', '确定彻底删除“' + nameOf(id) + '”吗？此操作不可恢复。', 'DELETE', '/api/recycle', [id], '已彻底删除', page);
  });
  $('#rc-restore-sel', root).onclick = () => {
    const ids = checked();
    if (!ids.length) {
      toast('请先勾选要恢复的项', 'err');
      return;
    }
    recycleAction('批量恢复', '确定恢复选中的 ' + ids.length + ' 项到原路径吗？', 'POST', '/api/recycle/restore', ids, '已恢复', page);
  };
  $('#rc-del-sel', root).onclick = () => {
    const ids = checked();
    if (!ids.length) {
      toast('请先勾选要删除的项', 'err');
      return;
    }
    recycleAction('批量彻底删除', '确定彻底删除选中的 ' + ids.length + ' 项吗？此操作不可恢复。', 'DELETE', '/api/recycle', ids, '已彻底删除', page);
  };
}

async function renderRecycle(page) {
  const cur = Number(page) > 0 ? Math.floor(Number(page)) : 1;
  const newest = beginRecycleLoad();
  let res;
  try {
    res = await api('GET', '/api/recycle?page=' + cur + '&size=' + RECYCLE_PAGE_SIZE);
  } catch (e) {
    if (newest()) toast(e.message, 'err');
    return;
  }
  if (!newest()) return;
  const items = res.items || [];
  const total = Number(res.total) || 0;
  const root = contentEl();
  root.innerHTML = recycleHtml(items, cur, total);
  bindRecycle(root, items, cur, total);
}

registerPage('files', {
  title: '文件管理',
  desc: '浏览、上传、编辑与预览服务器文件',
  // Opens the folder that openFilesAt left in state.filesTarget, else the
  // root.
  load: () => {
    const target = state.filesTarget || '';
    state.filesTarget = null;
    return renderFiles(target);
  },
  stop: closeFilesMenu,
});
