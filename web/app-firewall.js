// Firewall page: port rules of the host's firewall, added through the
// panel and listed with whether the system still has them.
'use strict';

function fwBadge(text, colour) {
  return '<span class="badge ' + colour + '">' + esc(text) + '</span>';
}

// Tools whose rules carry the system rule name (netsh's rule name, the
// comment of an nftables rule): the system-rule column shows that name;
// for the other tools it names the tool.
const FW_NAMED_BACKENDS = ['netsh', 'nftables'];

function fwSystemName(r) {
  return r.backend && !FW_NAMED_BACKENDS.includes(r.backend) ? r.backend : r.ruleName;
}

// What the panel does with a new rule, by the tool of the host.
const FW_BACKEND_DESC = {
  netsh: '通过 netsh 创建 Windows 防火墙规则，需要面板以管理员身份运行。',
  nftables:
    '通过 nftables 在 inet varnoke 表中创建规则（入站规则在 input 链、出站规则在 output 链，以系统规则名作注释），需要面板以 root 身份运行。' +
    '“允许”规则不会放行其他防火墙（iptables、firewalld、ufw 等）拦截的端口。',
};

function fwRow(r) {
  return (
    '<tr data-id="' + esc(r.id) + '">' +
    '<td><b>' + esc(r.name) + '</b></td>' +
    '<td>' + (r.direction === 'out' ? fwBadge('出站', 'amber') : fwBadge('入站', 'blue')) + '</td>' +
    '<td>' + (r.action === 'block' ? fwBadge('阻止', 'red') : fwBadge('允许', 'green')) + '</td>' +
    '<td class="mono">' + esc(r.protocol) + '</td>' +
    '<td class="mono">' + esc(r.port) + '</td>' +
    '<td class="mono">' + esc(fwSystemName(r)) + '</td>' +
    '<td>' + (r.active ? fwBadge('生效', 'green') : fwBadge('未生效', 'amber')) + '</td>' +
    '<td><button type="button" class="btn btn-danger btn-sm fw-del">删除</button></td>' +
    '</tr>'
  );
}

function fwField(label, input, full) {
  return '<div class="field' + (full ? ' full' : '') + '"><label>' + esc(label) + '</label>' + input + '</div>';
}

function fwFormHtml(backend) {
  return (
    '<div class="card"><h3>新增端口规则</h3>' +
    '<div class="desc">' + esc(FW_BACKEND_DESC[backend] || FW_BACKEND_DESC.netsh) + '云服务器还需在厂商控制台的安全组中放行端口。</div>' +
    '<div class="form-grid">' +
    fwField('规则名称', '<input id="fw-name" placeholder="例如 开放网站 80">') +
    fwField(
      '方向',
      '<select id="fw-direction"><option value="in">入站（本地端口）</option><option value="out">出站（远程端口）</option></select>'
    ) +
    fwField('动作', '<select id="fw-action"><option value="allow">允许</option><option value="block">阻止</option></select>') +
    fwField('协议', '<select id="fw-protocol"><option value="TCP">TCP</option><option value="UDP">UDP</option></select>') +
    fwField('端口（支持 80、8080-8090、80,443 三种写法）', '<input id="fw-port" class="mono" placeholder="例如 80 或 8080-8090 或 80,443">', true) +
    '</div><div class="form-actions">' +
    '<button type="button" id="fw-add" class="btn btn-primary">添加规则</button>' +
    '<button type="button" id="fw-refresh" class="btn">刷新</button>' +
    '</div></div>'
  );
}

function fwTableHtml(rules) {
  const body = rules.length
    ? '<div class="table-wrap"><table><thead><tr><th>规则名称</th><th>方向</th><th>动作</th><th>协议</th><th>端口</th>' +
      '<th>系统规则/后端</th><th>状态</th><th>操作</th></tr></thead><tbody>' +
      rules.map(fwRow).join('') +
      '</tbody></table></div>'
    : '<div class="empty">还没有防火墙规则</div>';
  return (
    '<div class="card" style="margin-top:16px"><h3>已配置规则</h3>' +
    '<div class="desc">规则由面板创建，删除时会同步移除系统防火墙规则。</div>' +
    '<div id="fw-table">' + body + '</div></div>'
  );
}

async function renderFirewall() {
  const data = await api('GET', '/api/firewall');
  // An answer that arrives after the user has left draws nothing.
  if (state.page !== 'firewall') return;
  const rules = (data && data.rules) || [];
  contentEl().innerHTML = fwFormHtml(data && data.backend) + fwTableHtml(rules);
  $('#fw-add').onclick = () => addFirewallRule();
  // A refresh that fails leaves the page as it was.
  $('#fw-refresh').onclick = () => renderFirewall().catch(() => {});
  document.querySelectorAll('#fw-table tr[data-id]').forEach((tr) => {
    const rule = rules.find((r) => r.id === tr.getAttribute('data-id'));
    $('.fw-del', tr).onclick = () => deleteFirewallRule(rule);
  });
}

function rerenderFirewall() {
  return renderFirewall().catch((e) => toast(e.message, 'err'));
}

async function addFirewallRule() {
  const name = cfgVal('#fw-name').trim();
  const port = cfgVal('#fw-port').trim();
  if (!name) return toast('请填写规则名称', 'err');
  if (!port) return toast('请填写端口', 'err');
  let res;
  try {
    res = await api('POST', '/api/firewall', {
      name,
      direction: cfgVal('#fw-direction'),
      action: cfgVal('#fw-action'),
      protocol: cfgVal('#fw-protocol'),
      port,
    });
  } catch (e) {
    return toast(e.message, 'err');
  }
  toast((res && res.message) || '规则已添加', 'ok');
  await rerenderFirewall();
}

async function deleteFirewallRule(rule) {
  const ok = await confirmDialog('删除防火墙规则', '确定删除规则“' + rule.name + '”吗？系统防火墙规则会一并移除。');
  if (!ok) return;
  let res;
  try {
    res = await api('DELETE', '/api/firewall/' + encodeURIComponent(rule.id));
  } catch (e) {
    return toast(e.message, 'err');
  }
  toast((res && res.message) || '已删除', 'ok');
  await rerenderFirewall();
}

registerPage('firewall', {
  title: '防火墙配置',
  desc: '系统防火墙端口规则（Windows netsh，Linux nftables）',
  load: renderFirewall,
});
