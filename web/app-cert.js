// Websites and certificate pages: filled in by the websites subsystem.
'use strict';

registerPage('sites', { title: '网站管理', desc: '管理 Nginx 站点、独立配置与 SSL' });
registerPage('certs', { title: '域名证书管理', desc: '站点域名 SSL 证书编辑、免费申请与自动续期' });
