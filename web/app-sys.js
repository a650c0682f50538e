// The overview's system widget: usage cards and the system-information card
// refreshed every 3 seconds, with the process and disk dialogs behind them.
'use strict';

const SYS_REFRESH_MS = 3000;
const PROC_REFRESH_MS = 2000;

function fmtSpeed(bytesPerSecond) {
  return fmtSize(Math.round(Number(bytesPerSecond) || 0)) + '/s';
}

function fmtUptime(seconds) {
  const s = Number(seconds);
  if (!s || s <= 0) return '—';
  const days = Math.floor(s / 86400);
  const hours = Math.floor((s % 86400) / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  return (days ? days + ' 天 ' : '') + (hours ? hours + ' 小时 ' : '') + minutes + ' 分';
}

function clampPercent(value) {
  const n = Number(value);
  if (!Number.isFinite(n)) return 0;
  return Math.min(100, Math.max(0, n));
}

// Red from 85 up, amber from 60 up; null for the accent colours.
function usageLevel(pct) {
  if (pct >= 85) return 'red';
  if (pct >= 60) return 'amber';
  return null;
}

const USAGE_FILL = {
  red: 'var(--red)',
  amber: 'var(--amber)',
  accent: 'linear-gradient(90deg, var(--accent), var(--accent-2))',
};

function sysBar(label, percent, sub, clickable) {
  const pct = clampPercent(percent);
  const fill = USAGE_FILL[usageLevel(pct) || 'accent'];
  return (
    '<div class="sys-card"' + (clickable ? ' data-sys-card="' + esc(clickable) + '" style="cursor:pointer"' : ' style="cursor:default"') + '>' +
    '<div class="sys-head"><span class="label">' + esc(label) + '</span><b class="sys-pct">' + pct.toFixed(1) + '%</b></div>' +
    '<div class="sys-bar"><i style="width:' + pct + '%;background:' + fill + '"></i></div>' +
    '<div class="sys-sub">' + esc(sub) + '</div></div>'
  );
}

// Download and upload speed from the growth of the totals since the
// previous record; the new totals become the previous record.
function networkSpeed(net) {
  const now = Date.now();
  const prev = state.sysPrev;
  let down = 0;
  let up = 0;
  if (prev && prev.time < now && net && net.bytesRecv !== undefined) {
    const secs = (now - prev.time) / 1000;
    down = Math.max(0, ((Number(net.bytesRecv) || 0) - prev.bytesRecv) / secs);
    up = Math.max(0, ((Number(net.bytesSent) || 0) - prev.bytesSent) / secs);
  }
  state.sysPrev = {
    time: now,
    bytesRecv: Number(net && net.bytesRecv) || 0,
    bytesSent: Number(net && net.bytesSent) || 0,
  };
  return { down, up };
}

function sysRow(label, value) {
  const shown = value === undefined || value === null || value === '' ? '—' : value;
  // Its own class: the overview's folder card owns the page's .kv rows.
  return '<div class="sys-kv"><span class="k">' + esc(label) + '</span><span class="v">' + esc(shown) + '</span></div>';
}

function renderSysInfo(sys) {
  const cpu = sys.cpu || {};
  const mem = sys.memory || {};
  const disk = sys.disk || {};
  const net = sys.network || {};
  const host = sys.system || {};
  const speed = networkSpeed(sys.network);
  const cores = cpu.cores || 0;
  const cpuSub = cores + ' 核' + (cpu.model ? ' · ' + cpu.model : '');
  const netCard =
    '<div class="sys-card" data-sys-card="net" style="cursor:pointer">' +
    '<div class="sys-head"><span class="label">网络速率</span><b class="sys-pct">↓ ' + esc(fmtSpeed(speed.down)) + '</b></div>' +
    '<div class="sys-net"><span>↑ 上行 <b>' + esc(fmtSpeed(speed.up)) + '</b></span>' +
    '<span>↓ 下行 <b>' + esc(fmtSpeed(speed.down)) + '</b></span></div>' +
    '<div class="sys-sub">' + esc('接口 ' + (net.interfaces || 0) + ' · 累计 ↓ ' + fmtSize(net.bytesRecv) + ' ↑ ' + fmtSize(net.bytesSent)) + '</div></div>';
  const platform = (host.platform || host.os || '—') + (host.platformVersion ? ' ' + host.platformVersion : '');
  const cpuText = cores + ' 核 · ' + (cpu.model || '未知型号') + (cpu.mhz !== undefined ? ' @ ' + cpu.mhz + ' MHz' : '');
  return (
    '<div class="sys-grid">' +
    sysBar('CPU 使用率', cpu.percent, cpuSub, 'cpu') +
    sysBar('内存使用率', mem.percent, fmtSize(mem.used) + ' / ' + fmtSize(mem.total) + ' 已用', 'mem') +
    sysBar('磁盘使用率', disk.percent, fmtSize(disk.used) + ' / ' + fmtSize(disk.total) + ' 已用', 'disk') +
    netCard +
    '</div>' +
    '<div class="card sys-info-card"><h3>系统信息</h3>' +
    sysRow('主机名', host.hostname) +
    sysRow('操作系统', platform) +
    sysRow('内核版本', host.kernelVersion) +
    sysRow('架构', host.arch) +
    sysRow('CPU', cpuText) +
    sysRow('运行时长', fmtUptime(host.uptime)) +
    sysRow('进程数', host.procs || 0) +
    // The process's resident memory; the allocator's own figures only where
    // they cover every heap of the process.
    sysRow('面板内存占用', fmtSize(host.panelResident) + (host.panelAllocWhole ? '（其中堆分配 ' + fmtSize(host.panelAlloc) + '，堆占用 ' + fmtSize(host.panelSys) + '）' : '')) +
    sysRow('运行时版本', host.runtimeVersion) +
    '</div>'
  );
}

const SYS_CARD_ACTIONS = {
  cpu: () => openProcessModal('cpu', '进程 CPU / 内存使用', false),
  mem: () => openProcessModal('mem', '进程 CPU / 内存使用', false),
  disk: () => openDiskModal(),
  net: () => openProcessModal('rx', '进程网络速率', true),
};

function stopSysTimer() {
  if (state.sysTimer) clearInterval(state.sysTimer);
  state.sysTimer = null;
  state.sysPrev = null;
}

function stopSysRefreshOnly() {
  if (state.sysTimer) clearInterval(state.sysTimer);
  state.sysTimer = null;
}

async function loadSysInfo() {
  if (!document.getElementById('sys-info')) return stopSysRefreshOnly();
  let data;
  try {
    data = await api('GET', '/api/sysinfo');
  } catch (e) {
    const gone = document.getElementById('sys-info');
    stopSysRefreshOnly();
    if (gone) gone.innerHTML = '<div class="inline-note warn">' + esc(e.message) + '</div>';
    return;
  }
  const box = document.getElementById('sys-info');
  if (!box) return stopSysRefreshOnly();
  box.innerHTML = renderSysInfo((data && data.sys) || {});
  box.querySelectorAll('[data-sys-card]').forEach((card) => {
    const action = SYS_CARD_ACTIONS[card.getAttribute('data-sys-card')];
    if (action) card.onclick = action;
  });
}

function startSysTimer() {
  stopSysTimer();
  loadSysInfo();
  state.sysTimer = setInterval(loadSysInfo, SYS_REFRESH_MS);
}

// ---------------------------------------------------------------- process dialog

const PROC_SORT_HEADS = [
  { key: 'cpu', label: 'CPU' },
  { key: 'mem', label: '内存%' },
  { key: 'rss', label: '内存' },
  { key: 'rx', label: '读速率', netLabel: '↓ 下行' },
  { key: 'tx', label: '写速率', netLabel: '↑ 上行' },
];

const PROC_NET_NOTE =
  '进程级网络速率跨平台难以精确获取，此处以进程 IO 读写速率近似（含磁盘与网络）。仅显示有 IO 活动的进程。';

function procHeadHtml(ps) {
  const heads = PROC_SORT_HEADS.map((h) => {
    let label = ps.net && h.netLabel ? h.netLabel : h.label;
    if (h.key === 'cpu' && ps.sort === 'cpu') label += ps.order === 'asc' ? ' ▲' : ' ▼';
    return '<th data-proc-sort="' + h.key + '" style="cursor:pointer">' + esc(label) + '</th>';
  });
  return heads.join('') + '<th>PID</th><th>进程</th><th style="width:80px">操作</th>';
}

function procRowsHtml(rows) {
  if (!rows.length) return '<tr><td colspan="8" class="empty">暂无数据</td></tr>';
  return rows
    .map(
      (p) =>
        '<tr><td>' + (Number(p.cpuPercent) || 0).toFixed(1) + '%</td>' +
        '<td>' + (Number(p.memPercent) || 0).toFixed(1) + '%</td>' +
        '<td>' + esc(fmtSize(p.rss)) + '</td>' +
        '<td>' + esc(fmtSpeed(p.rxRate)) + '</td>' +
        '<td>' + esc(fmtSpeed(p.txRate)) + '</td>' +
        '<td class="mono">' + esc(p.pid) + '</td>' +
        '<td>' + esc(p.name) + '</td>' +
        '<td><button type="button" class="btn btn-sm btn-danger" data-proc-kill="' + esc(p.pid) +
        '" data-proc-name="' + esc(p.name) + '" data-proc-start="' + esc(p.start || '') + '">停止</button></td></tr>'
    )
    .join('');
}

function openProcessModal(sort, title, net) {
  const ps = { sort: sort || 'cpu', order: 'desc', auto: true, timer: null, first: true, net: !!net };
  const box = openModal(
    title,
    '<div class="loading">加载中...</div>',
    '<label class="check-line"><input type="checkbox" data-proc-auto checked> 自动刷新（2 秒）</label>' +
      '<span style="flex:1"></span>' +
      '<button type="button" class="btn btn-ghost" data-proc-reload>🔄 刷新</button>' +
      '<button type="button" class="btn" data-close>关闭</button>',
    true
  );
  const body = $('.modal-body', box);
  const stop = () => {
    if (ps.timer) clearInterval(ps.timer);
    ps.timer = null;
  };
  // The dialog may be closed by its buttons, by a click beside it or by
  // another dialog taking its place: every tick checks it is still there.
  const alive = () => {
    if (box.isConnected) return true;
    stop();
    return false;
  };
  box.onDismiss = () => {
    stop();
    closeModal();
  };
  box.querySelectorAll('[data-close]').forEach((el) => {
    el.onclick = () => box.onDismiss();
  });

  const build = () => {
    body.innerHTML =
      (ps.net ? '<div class="inline-note">' + esc(PROC_NET_NOTE) + '</div>' : '') +
      '<div class="table-wrap" style="max-height:60vh"><table><thead><tr>' + procHeadHtml(ps) +
      '</tr></thead><tbody></tbody></table></div>';
    body.querySelectorAll('[data-proc-sort]').forEach((th) => {
      th.onclick = () => {
        const key = th.getAttribute('data-proc-sort');
        if (key === ps.sort) ps.order = ps.order === 'asc' ? 'desc' : 'asc';
        else {
          ps.sort = key;
          ps.order = 'desc';
        }
        ps.first = true;
        load();
      };
    });
  };

  // The name and start stamp the list showed go with the kill: a pid the
  // system has since given to another process is refused, not ended.
  const kill = async (pid, name, start) => {
    if (!window.confirm('确认结束进程 PID ' + pid + ' ？')) return;
    try {
      const res = await api('POST', '/api/system/processes/' + encodeURIComponent(pid) + '/kill', { name, start });
      toast((res && res.message) || '进程已结束', 'ok');
      load();
    } catch (e) {
      toast(e.message, 'err');
    }
  };

  const load = async () => {
    if (!alive()) return;
    let data;
    try {
      data = await api('GET', '/api/system/processes?sort=' + encodeURIComponent(ps.sort) + '&order=' + encodeURIComponent(ps.order));
    } catch (e) {
      if (!alive()) return;
      body.innerHTML = errorCard(e);
      ps.first = true;
      return;
    }
    if (!alive()) return;
    let rows = (data && data.processes) || [];
    // A rate under half a byte a second shows as 0 B/s: such a row has no I/O to show.
    const shown = (rate) => Math.round(Number(rate) || 0) > 0;
    if (ps.net) rows = rows.filter((p) => shown(p.rxRate) || shown(p.txRate));
    if (ps.first) {
      build();
      ps.first = false;
    }
    const wrap = $('.table-wrap', body);
    const scroll = wrap ? wrap.scrollTop : 0;
    $('tbody', body).innerHTML = procRowsHtml(rows);
    if (wrap) wrap.scrollTop = scroll;
    body.querySelectorAll('[data-proc-kill]').forEach((btn) => {
      btn.onclick = () =>
        kill(btn.getAttribute('data-proc-kill'), btn.getAttribute('data-proc-name'), btn.getAttribute('data-proc-start'));
    });
  };

  const startAuto = () => {
    stop();
    ps.timer = setInterval(load, PROC_REFRESH_MS);
  };
  $('[data-proc-auto]', box).onchange = (ev) => {
    ps.auto = ev.target.checked;
    if (ps.auto) startAuto();
    else stop();
  };
  $('[data-proc-reload]', box).onclick = () => load();
  load();
  startAuto();
  return box;
}

// ---------------------------------------------------------------- disk dialog

function diskRowsHtml(disks) {
  if (!disks.length) return '<tr><td colspan="7" class="empty">暂无磁盘信息</td></tr>';
  return disks
    .map((d) => {
      const pct = clampPercent(d.percent);
      const level = usageLevel(pct);
      return (
        '<tr><td class="mono">' + esc(d.mount) + '</td><td>' + esc(d.device) + '</td><td>' + esc(d.fstype) + '</td>' +
        '<td>' + esc(fmtSize(d.total)) + '</td><td>' + esc(fmtSize(d.used)) + '</td><td>' + esc(fmtSize(d.free)) + '</td>' +
        '<td><span class="badge' + (level ? ' ' + level : '') + '">' + pct.toFixed(1) + '%</span></td></tr>'
      );
    })
    .join('');
}

function openDiskModal() {
  const box = openModal(
    '磁盘 / 挂载点使用情况',
    '<div class="loading">加载中...</div>',
    '<span style="flex:1"></span>' +
      '<button type="button" class="btn btn-ghost" data-disk-reload>🔄 刷新</button>' +
      '<button type="button" class="btn" data-close>关闭</button>',
    true
  );
  const body = $('.modal-body', box);
  let first = true;
  const load = async () => {
    let data;
    try {
      data = await api('GET', '/api/system/disks');
    } catch (e) {
      if (!box.isConnected) return;
      body.innerHTML = errorCard(e);
      first = true;
      return;
    }
    if (!box.isConnected) return;
    if (first) {
      body.innerHTML =
        '<div class="table-wrap"><table><thead><tr><th>盘符</th><th>设备</th><th>文件系统</th>' +
        '<th>总量</th><th>已用</th><th>可用</th><th>占用</th></tr></thead><tbody></tbody></table></div>';
      first = false;
    }
    $('tbody', body).innerHTML = diskRowsHtml((data && data.disks) || []);
  };
  $('[data-disk-reload]', box).onclick = () => load();
  load();
  return box;
}
