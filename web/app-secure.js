// Protection pages: web protection (filled in by the websites subsystem) and
// the system firewall (filled in by the host tools).
'use strict';

registerPage('secure', { title: '网站防护', desc: 'SQL 注入 / XSS / 恶意爬虫 / CC 防护' });
registerPage('firewall', {
  title: '防火墙配置',
  desc: '系统防火墙端口规则（Windows netsh，Linux firewalld / ufw / iptables）',
});
