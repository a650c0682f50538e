// Web protection page (filled in by the websites subsystem). The system
// firewall's page is app-firewall.js.
'use strict';

registerPage('secure', { title: '网站防护', desc: 'SQL 注入 / XSS / 恶意爬虫 / CC 防护' });
