// System firewall page (filled in by the host tools); the web protection page
// lives in app-waf.js.
'use strict';

registerPage('firewall', {
  title: '防火墙配置',
  desc: '系统防火墙端口规则（Windows netsh，Linux firewalld / ufw / iptables）',
});
