#!/bin/sh
# Lays out ROOT/service/linux with Debian's nginx, php8.2-cgi, mariadb-server,
# redis-server, openjdk-17 and tomcat10, in the shape the panel expects of a
# component folder: mostly symbolic links to the installed programs, plus the
# few files a component reads from its own folder. Running it again only
# brings missing or changed pieces back.
set -eu

if [ $# -ne 1 ]; then
  echo "usage: $0 ROOT" >&2
  exit 2
fi
root=$1
svc="$root/service/linux"
mkdir -p "$svc"
svc=$(cd "$svc" && pwd)

missing=""

# link TARGET LINK: points LINK at TARGET, replacing an older link; a missing
# target is reported and skipped so the other components still get laid out.
link() {
  if [ ! -e "$1" ]; then
    missing="$missing $1"
    return 0
  fi
  mkdir -p "$(dirname "$2")"
  if [ -L "$2" ] && [ "$(readlink "$2")" = "$1" ]; then
    return 0
  fi
  rm -rf "$2"
  ln -s "$1" "$2"
}

# copy SOURCE DEST: a plain copy, redone only when the content differs.
copy() {
  if [ ! -e "$1" ]; then
    missing="$missing $1"
    return 0
  fi
  mkdir -p "$(dirname "$2")"
  if [ -f "$2" ] && [ ! -L "$2" ] && cmp -s "$1" "$2"; then
    return 0
  fi
  rm -rf "$2"
  cp "$1" "$2"
  chmod 0644 "$2"
}

first() {
  for p in "$@"; do
    if [ -e "$p" ]; then
      echo "$p"
      return 0
    fi
  done
  echo "$1"
}

# Nginx: the program and the two files its prefix folder must hold.
link /usr/sbin/nginx "$svc/nginx/sbin/nginx"
copy /etc/nginx/mime.types "$svc/nginx/conf/mime.types"
copy /etc/nginx/fastcgi_params "$svc/nginx/conf/fastcgi_params"
mkdir -p "$svc/nginx/logs" "$svc/nginx/temp"

# PHP: php-cgi, its sample php.ini (the panel copies it once) and the
# extension folder of this PHP build.
link /usr/bin/php-cgi8.2 "$svc/php/php-cgi"
copy "$(first /usr/lib/php/8.2/php.ini-development /usr/share/php8.2-common/common/php.ini-development)" \
  "$svc/php/php.ini-development"
copy "$(first /usr/lib/php/8.2/php.ini-production /usr/share/php8.2-common/common/php.ini-production)" \
  "$svc/php/php.ini-production"
# The extension folder is a real folder of links, one per module, so that
# extensions the panel downloads land in the root and never in the system's
# own folder.
extdir=$(ls -d /usr/lib/php/2* 2>/dev/null | sort | tail -n 1 || true)
extdir=${extdir:-/usr/lib/php/20220829}
[ -L "$svc/php/ext" ] && rm -f "$svc/php/ext"
mkdir -p "$svc/php/ext"
for so in "$extdir"/*.so; do
  [ -e "$so" ] && link "$so" "$svc/php/ext/$(basename "$so")"
done

# MariaDB: my.ini names <svc>/mysql as basedir, so the install script and the
# server look for their helpers, messages and plugins below it.
link /usr/sbin/mariadbd "$svc/mysql/bin/mysqld"
link /usr/sbin/mariadbd "$svc/mysql/sbin/mariadbd"
link /usr/bin/mariadb-admin "$svc/mysql/bin/mysqladmin"
link /usr/bin/mariadb-dump "$svc/mysql/bin/mysqldump"
link /usr/bin/mariadb-install-db "$svc/mysql/bin/mariadb-install-db"
link /usr/bin/mariadb-install-db "$svc/mysql/bin/mysql_install_db"
link /usr/bin/my_print_defaults "$svc/mysql/bin/my_print_defaults"
link /usr/bin/resolveip "$svc/mysql/bin/resolveip"
link /usr/share/mysql "$svc/mysql/share/mysql"
link /usr/lib/mysql/plugin "$svc/mysql/lib/mysql/plugin"

# Redis.
link /usr/bin/redis-server "$svc/redis/redis-server"

# The JDK under the folder name the configuration defaults to (java.jdkDir).
jdk=$(first /usr/lib/jvm/java-17-openjdk-amd64 /usr/lib/jvm/openjdk-17 /usr/lib/jvm/default-java)
link "$jdk" "$svc/jdk8"

# Tomcat: the home holds the two start-up jars, the libraries and the stock
# conf that the panel copies into its base; Debian's readable copy of conf is
# under /usr/share/tomcat10/etc (/etc/tomcat10 is for the tomcat group only).
link /usr/share/tomcat10/bin/bootstrap.jar "$svc/tomcat/bin/bootstrap.jar"
link /usr/share/tomcat10/bin/tomcat-juli.jar "$svc/tomcat/bin/tomcat-juli.jar"
link /usr/share/tomcat10/lib "$svc/tomcat/lib"
confsrc=/usr/share/tomcat10/etc
if [ ! -f "$confsrc/server.xml" ]; then
  confsrc=/etc/tomcat10
fi
for f in "$confsrc"/*; do
  if [ -f "$f" ]; then
    copy "$f" "$svc/tomcat/conf/$(basename "$f")"
  fi
done
if [ ! -f "$svc/tomcat/webapps/ROOT/index.html" ]; then
  mkdir -p "$svc/tomcat/webapps/ROOT"
  printf '<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>Tomcat</title></head><body><p>Tomcat OK</p></body></html>\n' \
    >"$svc/tomcat/webapps/ROOT/index.html"
fi

if [ -n "$missing" ]; then
  echo "layout-components: not installed, skipped:$missing" >&2
fi
echo "$svc"
