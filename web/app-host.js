// Host cards of the configuration page's admin tab: a host account's
// password, the host's clock and its time zone. The admin tab lays the two
// cards out and binds the functions below.
'use strict';

const HOST_TIME_SHAPE = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/;

function hostPasswordCardHtml() {
  return (
    '<div class="card host-card"><h3>修改主机密码</h3>' +
    '<div class="desc">设置本机操作系统账户的登录密码；面板需以管理员（root）权限运行才能修改。</div>' +
    cfgField('系统用户名', '<input type="text" id="h-user" value="root" spellcheck="false" autocomplete="off">') +
    cfgField('新密码', '<input type="password" id="h-pass" autocomplete="new-password">') +
    cfgField('确认新密码', '<input type="password" id="h-pass2" autocomplete="new-password">') +
    cfgField('面板管理员密码（用于身份验证）', '<input type="password" id="h-admin" autocomplete="current-password">') +
    '<div class="form-actions"><button type="button" id="h-save-pass" class="btn btn-primary">修改主机密码</button></div></div>'
  );
}

function hostTimeCardHtml() {
  return (
    '<div class="card host-card"><h3>主机时间设置</h3>' +
    '<div class="desc">系统时间不准时可在面板手动校正，会同时写入硬件时钟，避免重启后回退。</div>' +
    cfgField('当前主机时间', '<input type="text" id="h-cur" readonly>') +
    cfgField(
      '设置为（YYYY-MM-DD HH:MM:SS）',
      '<input type="text" id="h-time" placeholder="例如 2026-11-01 14:30:00" spellcheck="false" autocomplete="off">'
    ) +
    '<div class="form-actions" style="margin:0 0 16px">' +
    '<button type="button" id="h-use-now" class="btn">填入浏览器当前时间</button>' +
    '<button type="button" id="h-save-time" class="btn btn-primary">设置主机时间</button></div>' +
    cfgField(
      '主机时区',
      '<input type="text" id="h-tz" list="h-tz-list" placeholder="例如 Asia/Shanghai 或 China Standard Time" spellcheck="false" autocomplete="off">' +
        '<datalist id="h-tz-list"></datalist><div id="h-tz-cur" class="hint"></div>'
    ) +
    '<div class="desc">时区会写入主机系统（Linux 使用 timedatectl 或 /etc/localtime，Windows 使用 tzutil）。</div>' +
    '<div class="form-actions"><button type="button" id="h-save-tz" class="btn btn-primary">设置主机时区</button></div></div>'
  );
}

async function loadHostInfo() {
  const cur = document.getElementById('h-cur');
  if (!cur) return;
  let res;
  try {
    res = await api('GET', '/api/system/host');
  } catch (e) {
    const field = document.getElementById('h-cur');
    if (field) field.value = '读取失败：' + e.message;
    return;
  }
  const zone = textOf(res.timezone);
  const field = document.getElementById('h-cur');
  if (field) field.value = textOf(res.time) + (zone ? '  (' + zone + ')' : '');
  const note = document.getElementById('h-tz-cur');
  if (note) note.textContent = zone ? '当前时区：' + zone : '';
  // A zone the administrator typed while the answer was on its way stays.
  const input = document.getElementById('h-tz');
  if (input && !input.value.trim()) input.value = zone;
}

async function loadHostTimezones() {
  const list = document.getElementById('h-tz-list');
  if (!list || list.dataset.loaded) return;
  list.dataset.loaded = '1';
  let res;
  try {
    res = await api('GET', '/api/system/timezones');
  } catch (e) {
    delete list.dataset.loaded;
    return;
  }
  list.innerHTML = (res.timezones || [])
    .map((z) => '<option value="' + esc(z.id) + '">' + esc(z.name || z.id) + '</option>')
    .join('');
}

function fillBrowserTime() {
  const now = new Date();
  const two = (n) => String(n).padStart(2, '0');
  const text =
    String(now.getFullYear()).padStart(4, '0') + '-' + two(now.getMonth() + 1) + '-' + two(now.getDate()) +
    ' ' + two(now.getHours()) + ':' + two(now.getMinutes()) + ':' + two(now.getSeconds());
  const field = document.getElementById('h-time');
  if (field) field.value = text;
}

async function saveHostPassword() {
  const user = cfgVal('#h-user').trim() || 'root';
  const password = cfgVal('#h-pass');
  const again = cfgVal('#h-pass2');
  const adminPassword = cfgVal('#h-admin');
  if (!password) return toast('请输入新密码', 'err');
  if (password !== again) return toast('两次输入的新密码不一致', 'err');
  if (!adminPassword) return toast('请输入面板管理员密码以验证身份', 'err');
  if (!window.confirm('确认修改系统用户「' + user + '」的密码？')) return;
  await withBusy($('#h-save-pass'), async () => {
    const res = await requestOrToast('POST', '/api/system/password', { user, password, adminPassword });
    if (!res) return;
    toast(res.message || '主机密码已修改', 'ok');
    for (const id of ['h-pass', 'h-pass2', 'h-admin']) {
      const field = document.getElementById(id);
      if (field) field.value = '';
    }
  });
}

async function saveHostTime() {
  const time = cfgVal('#h-time').trim();
  if (!HOST_TIME_SHAPE.test(time)) return toast('时间格式应为 YYYY-MM-DD HH:MM:SS', 'err');
  await withBusy($('#h-save-time'), async () => {
    const res = await requestOrToast('POST', '/api/system/time', { time });
    if (!res) return;
    toast(res.message || '主机时间已设置', 'ok');
    loadHostInfo();
  });
}

async function saveHostTimezone() {
  const timezone = cfgVal('#h-tz').trim();
  if (!timezone) return toast('请选择或输入主机时区', 'err');
  if (!window.confirm('确认将主机时区设置为「' + timezone + '」？')) return;
  await withBusy($('#h-save-tz'), async () => {
    const res = await requestOrToast('POST', '/api/system/timezone', { timezone });
    if (!res) return;
    toast(res.message || '主机时区已设置', 'ok');
    loadHostInfo();
  });
}
