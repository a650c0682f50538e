// Script templates of the scheduled-task page: the default scripts and the
// backup scripts written from the database and website pickers. A Windows
// panel runs PowerShell, any other runs the POSIX shell, so each template
// comes in both languages. Names and folders enter a script only as quoted
// literals of its language, never as code.
'use strict';

function cronOnWindows() {
  return state.os === 'windows';
}

// The extension of the script files the server writes.
function cronScriptExt() {
  return cronOnWindows() ? 'ps1' : 'sh';
}

// PowerShell also closes a single-quoted string at the typographic single
// quotes; doubling any of them keeps it a literal.
function psQuote(text) {
  return "'" + String(text).replace(/['\u2018\u2019\u201a\u201b]/g, (q) => q + q) + "'";
}

function shQuote(text) {
  return "'" + String(text).replace(/'/g, "'\\''") + "'";
}

function cronScriptHeader(lines) {
  return lines.map((l) => '# ' + l).join('\n') + '\n';
}

// One backup entry per item; the script ends with a non-zero code when any
// entry failed, so that the run is recorded as failed.
function backupScript(header, setup, items, entry, none, finish) {
  let text = cronScriptHeader(header) + setup.join('\n') + '\n';
  if (!items.length) return text + '\n' + none + '\n';
  text += items.map(entry).map((e) => '\n' + e.join('\n') + '\n').join('');
  return text + '\n' + finish + '\n';
}

// A dump holds every row of a database and an archive every file of a
// site: made readable by their owner alone, in folders only it may enter,
// also where an earlier script made them for everyone.
const shPrivate = ['umask 077'];

// Backups are written in the panel's own temporary folder and moved into the
// backup folder only when whole: a run ended at its time-out leaves no part
// of a backup where the backup dialog lists them. The move goes through a
// name of its own in the backup folder, which may be another disk: a copy
// that runs out of space leaves nothing under a backup's name. POSIX: each
// run works in a folder of its own (zip's temporary files land there too),
// removed with the name being moved to however the run ends; the time-out
// sends SIGTERM first, and what a run killed outright left behind is
// removed by the next run once its process is gone.
const shStaging = [
  'staging="$root/panel/temp/backup"',
  'work="$staging/run.$$"',
  'moving=""',
  'mkdir -p "$staging"',
  'for old in "$staging"/run.* "$backupDir"/.*.part.*; do',
  '  [ -e "$old" ] || continue',
  '  kill -0 "${old##*.}" 2>/dev/null || rm -rf -- "$old"',
  'done',
  'mkdir -p "$work"',
  'trap \'rm -rf -- "$work"; [ -z "$moving" ] || rm -f -- "$moving"\' EXIT',
  'trap \'echo "[FAIL] 运行被结束"; exit 143\' TERM INT HUP',
];
// POSIX: moves "$part" to target through "$moving", or leaves neither.
function shMoveWhole(target) {
  return '{ moving="$backupDir/.' + target + '.part.$$"; mv -f -- "$part" "$moving" && mv -f -- "$moving" "$backupDir/' + target + '"; }';
}
const psStaging = [
  "$staging = Join-Path $root 'panel\\temp\\backup'",
  'if (-not (Test-Path -LiteralPath $staging)) { New-Item -ItemType Directory -Path $staging -Force | Out-Null }',
  'function Move-Whole($part, $target) {',
  "  $moving = $target + '.part'",
  '  try { Move-Item -LiteralPath $part -Destination $moving -Force -ErrorAction Stop; Move-Item -LiteralPath $moving -Destination $target -Force -ErrorAction Stop }',
  '  catch { Remove-Item -LiteralPath $part, $moving -Force -ErrorAction SilentlyContinue; throw }',
  '}',
];

// A folder packed as Compress-Archive packs it (the folder itself the
// archive's top entry), except that a link or junction is left out rather
// than followed: Compress-Archive packs what a link points to, which may lie
// outside the site (POSIX: zip -y keeps it a link).
const psZipTree = [
  'Add-Type -AssemblyName System.IO.Compression, System.IO.Compression.FileSystem',
  'function Add-ZipTree($zip, $dir, $prefix) {',
  '  foreach ($item in Get-ChildItem -LiteralPath $dir -Force -ErrorAction Stop) {',
  '    if ($item.Attributes -band [System.IO.FileAttributes]::ReparsePoint) { continue }',
  '    $entry = $prefix + $item.Name',
  "    if ($item.PSIsContainer) { [void]$zip.CreateEntry($entry + '/'); Add-ZipTree $zip $item.FullName ($entry + '/') }",
  '    else { [void][System.IO.Compression.ZipFileExtensions]::CreateEntryFromFile($zip, $item.FullName, $entry) }',
  '  }',
  '}',
];

// Backslashes throughout, as Windows writes its paths.
function winPath(p) {
  return String(p).replace(/\//g, '\\');
}

// conn: { optionFile, dump } as the database list gives them. The dump
// reads root's password from the panel's option file, named as its first
// option, so the password stands neither in the script nor on a command
// line. Names follow "--", so that one beginning with a dash stays a name.
// Procedures, functions and events are left out of a dump unless asked
// for (triggers only by default): all are, so that the file restores every
// object of the database.
function buildBackupDbScriptContent(names, conn) {
  const list = names || [];
  const dump = (conn && conn.dump) || 'mysqldump';
  const optionFile = (conn && conn.optionFile) || 'panel/config/mysql-backup.cnf';
  const connNote = '连接信息（端口、root 密码）读取自面板维护的 panel/config/mysql-backup.cnf';
  if (cronOnWindows()) {
    return backupScript(
      ['Varnoke 面板自动生成的 MySQL 备份脚本（Windows PowerShell）', '输出目录：panel/backup/mysql/', '需要 MySQL 已初始化，mysqldump 位于 service/windows/mysql/bin/', connNote],
      [
        '$root = (Get-Location).Path',
        "$backupDir = Join-Path $root 'panel\\backup\\mysql'",
        'if (-not (Test-Path -LiteralPath $backupDir)) { New-Item -ItemType Directory -Path $backupDir -Force | Out-Null }',
        ...psStaging,
        "$stamp = Get-Date -Format 'yyyyMMdd_HHmmss'",
        '$dump = ' + psQuote(winPath(dump)),
        "if (-not (Test-Path -LiteralPath $dump)) { $dump = 'mysqldump' }",
        '$options = ' + psQuote(winPath(optionFile)),
        '$failed = 0',
      ],
      list,
      (db) => [
        '# 备份数据库：' + db.replace(/[\r\n]/g, ' '),
        '$db = ' + psQuote(db),
        "$target = Join-Path $backupDir ($db + '_' + $stamp + '.sql')",
        // The dump goes to the staging folder first, so a failed run never
        // replaces or removes an earlier backup of the same second, and a
        // run cut off at its time-out leaves nothing in the backup folder.
        "$part = Join-Path $staging ($db + '_' + $stamp + '.sql.tmp')",
        "& $dump ('--defaults-extra-file=' + $options) --default-character-set=utf8mb4 --single-transaction --routines --events --triggers ('--result-file=' + $part) --databases '--' $db",
        "if ($LASTEXITCODE -eq 0) { try { Move-Whole $part $target; Write-Output ('[OK] ' + $db + ' -> ' + $target) } catch { Write-Output ('[FAIL] ' + $db + ' ' + $_); $failed++ } } else { Remove-Item -LiteralPath $part -Force -ErrorAction SilentlyContinue; Write-Output ('[FAIL] ' + $db); $failed++ }",
      ],
      "Write-Output '请在前端勾选需要备份的数据库'",
      'if ($failed -gt 0) { exit 1 }'
    );
  }
  return backupScript(
    ['Varnoke 面板自动生成的 MySQL 备份脚本（POSIX shell）', '输出目录：panel/backup/mysql/', '需要 MySQL 已初始化，mysqldump 位于 service/linux/mysql/bin/ 或 PATH 中', connNote],
    [
      ...shPrivate,
      'root=$(pwd)',
      'backupDir="$root/panel/backup/mysql"',
      'mkdir -p "$backupDir"',
      ...shStaging,
      'chmod 700 "$backupDir" "$staging"',
      'stamp=$(date +%Y%m%d_%H%M%S)',
      'dump=' + shQuote(dump),
      '[ -x "$dump" ] || dump=$(command -v mariadb-dump || command -v mysqldump || echo mysqldump)',
      'options=' + shQuote(optionFile),
      'failed=0',
    ],
    list,
    (db) => [
      '# 备份数据库：' + db.replace(/[\r\n]/g, ' '),
      'db=' + shQuote(db),
      'target="$backupDir/${db}_$stamp.sql"',
      'part="$work/${db}.sql"',
      'if "$dump" --defaults-extra-file="$options" --default-character-set=utf8mb4 --single-transaction --routines --events --triggers --result-file="$part" --databases -- "$db" && ' + shMoveWhole('${db}_$stamp.sql') + '; then',
      '  echo "[OK] $db -> $target"',
      'else',
      '  rm -f -- "$part" "$moving"',
      '  echo "[FAIL] $db"',
      '  failed=1',
      'fi',
      'moving=""',
    ],
    "echo '请在前端勾选需要备份的数据库'",
    'exit $failed'
  );
}

// sites: [{ name, root }]; a site without a folder backs up www/<name>.
function buildBackupSiteScriptContent(sites) {
  const list = sites || [];
  const rootOf = (s) => s.root || 'www/' + s.name;
  if (cronOnWindows()) {
    return backupScript(
      ['Varnoke 面板自动生成的网站备份脚本（Windows PowerShell）', '输出目录：panel/backup/web/'],
      [
        '$root = (Get-Location).Path',
        "$backupDir = Join-Path $root 'panel\\backup\\web'",
        'if (-not (Test-Path -LiteralPath $backupDir)) { New-Item -ItemType Directory -Path $backupDir -Force | Out-Null }',
        ...psStaging,
        "$stamp = Get-Date -Format 'yyyyMMdd_HHmmss'",
        '$failed = 0',
        ...psZipTree,
      ],
      list,
      (s) => [
        '# 备份网站：' + String(s.name).replace(/[\r\n]/g, ' '),
        '$name = ' + psQuote(s.name),
        '$src = ' + psQuote(rootOf(s).replace(/\//g, '\\')),
        'if (-not [System.IO.Path]::IsPathRooted($src)) { $src = Join-Path $root $src }',
        "$target = Join-Path $backupDir ($name + '_' + $stamp + '.zip')",
        "$part = Join-Path $staging ($name + '_' + $stamp + '.zip')",
        'if (Test-Path -LiteralPath $src) {',
        "  try { Remove-Item -LiteralPath $part -Force -ErrorAction SilentlyContinue; $zip = [System.IO.Compression.ZipFile]::Open($part, 'Create'); try { Add-ZipTree $zip $src ((Get-Item -LiteralPath $src).Name + '/') } finally { $zip.Dispose() }; Move-Whole $part $target; Write-Output ('[OK] ' + $name + ' -> ' + $target) }",
        "  catch { Remove-Item -LiteralPath $part -Force -ErrorAction SilentlyContinue; Write-Output ('[FAIL] ' + $name + ' ' + $_); $failed++ }",
        "} else { Write-Output ('[SKIP] ' + $name + ' 目录不存在 ' + $src); $failed++ }",
      ],
      "Write-Output '请在前端勾选需要备份的网站'",
      'if ($failed -gt 0) { exit 1 }'
    );
  }
  return backupScript(
    ['Varnoke 面板自动生成的网站备份脚本（POSIX shell）', '输出目录：panel/backup/web/'],
    [...shPrivate, 'root=$(pwd)', 'backupDir="$root/panel/backup/web"', 'mkdir -p "$backupDir"', ...shStaging, 'chmod 700 "$backupDir" "$staging"', 'stamp=$(date +%Y%m%d_%H%M%S)', 'failed=0'],
    list,
    (s) => [
      '# 备份网站：' + String(s.name).replace(/[\r\n]/g, ' '),
      'name=' + shQuote(s.name),
      'src=' + shQuote(rootOf(s)),
      'case "$src" in /*) ;; *) src="$root/$src" ;; esac',
      'target="$backupDir/${name}_$stamp.zip"',
      // zip writes its own temporary file beside the archive: both stay in
      // the run's folder until the archive is whole. -y keeps a link as a
      // link instead of packing what it points to.
      'part="$work/${name}.zip"',
      'if [ -d "$src" ]; then',
      '  if (cd -- "$src" && zip -qry "$part" .) && ' + shMoveWhole('${name}_$stamp.zip') + '; then echo "[OK] $name -> $target"; else rm -f -- "$part" "$moving"; echo "[FAIL] $name"; failed=1; fi',
      '  moving=""',
      'else',
      '  echo "[SKIP] $name 目录不存在 $src"',
      '  failed=1',
      'fi',
    ],
    "echo '请在前端勾选需要备份的网站'",
    'exit $failed'
  );
}

function defaultCacheCleanScript() {
  if (cronOnWindows()) {
    return (
      cronScriptHeader([
        'Varnoke 面板定时清理脚本（Windows PowerShell）',
        '1. 删除 7 天前的面板日志',
        '2. 删除 30 天前的 cron 日志与空目录',
        '3. 清理 TEMP 目录中过期的临时文件',
        '4. 强制回收本进程内存',
      ]) +
      [
        '$root = Split-Path -Parent (Split-Path -Parent $PSScriptRoot)',
        "Write-Output ('==== 定时清理开始 ' + (Get-Date -Format 'yyyy-MM-dd HH:mm:ss') + ' ====')",
        "$logs = Join-Path $root 'logs'",
        'if (Test-Path -LiteralPath $logs) { Get-ChildItem -LiteralPath $logs -File -Recurse -ErrorAction SilentlyContinue | Where-Object { $_.LastWriteTime -lt (Get-Date).AddDays(-7) } | Remove-Item -Force -ErrorAction SilentlyContinue }',
        "Write-Output '[日志清理] 已删 7 天前面板日志'",
        "$cronLogs = Join-Path $root 'logs\\cron'",
        'if (Test-Path -LiteralPath $cronLogs) {',
        "  Get-ChildItem -LiteralPath $cronLogs -Filter '*.log' -File -Recurse -ErrorAction SilentlyContinue | Where-Object { $_.LastWriteTime -lt (Get-Date).AddDays(-30) } | Remove-Item -Force -ErrorAction SilentlyContinue",
        '  Get-ChildItem -LiteralPath $cronLogs -Directory -Recurse -ErrorAction SilentlyContinue | Where-Object { -not (Get-ChildItem -LiteralPath $_.FullName -File -Recurse -ErrorAction SilentlyContinue) } | Remove-Item -Force -Recurse -ErrorAction SilentlyContinue',
        "  Write-Output '[cron清理] 已删 30 天前 cron 日志 + 空目录'",
        '}',
        'if ($env:TEMP -and (Test-Path -LiteralPath $env:TEMP)) {',
        "  Get-ChildItem -LiteralPath $env:TEMP -Include '*.tmp','*.log' -File -Recurse -ErrorAction SilentlyContinue | Where-Object { $_.LastWriteTime -lt (Get-Date).AddDays(-1) } | Select-Object -First 500 | Remove-Item -Force -ErrorAction SilentlyContinue",
        "  Write-Output '[临时清理] 已处理 TEMP 目录'",
        '}',
        "try { [System.GC]::Collect(); [System.GC]::WaitForPendingFinalizers(); [System.GC]::Collect(); Write-Output '[内存回收] GC.Collect(2) 已执行' } catch { Write-Output ('[内存回收] ' + $_) }",
        "Write-Output ('==== 定时清理结束 ' + (Get-Date -Format 'yyyy-MM-dd HH:mm:ss') + ' ====')",
      ].join('\n') +
      '\n'
    );
  }
  // The temporary folder is the panel's own (TMPDIR when the panel was
  // given one, else panel/temp), never the system's shared /tmp; a folder
  // that other users can write into is left alone even when TMPDIR names it.
  return (
    cronScriptHeader([
      'Varnoke 面板定时清理脚本（POSIX shell）',
      '1. 删除 7 天前的面板日志',
      '2. 删除 30 天前的 cron 日志与空目录',
      '3. 清理面板临时目录中过期的临时文件（设置了 TMPDIR 时为该目录，否则为 panel/temp；/tmp 等共享目录从不清理）',
    ]) +
    [
      'root=$(cd -- "$(dirname -- "$0")/../.." && pwd)',
      "nl='",
      "'",
      'echo "==== 定时清理开始 $(date \'+%Y-%m-%d %H:%M:%S\') ===="',
      '[ -d "$root/logs" ] && find "$root/logs" -type f -mmin +10080 -delete 2>/dev/null',
      "echo '[日志清理] 已删 7 天前面板日志'",
      'if [ -d "$root/logs/cron" ]; then',
      "  find \"$root/logs/cron\" -type f -name '*.log' -mmin +43200 -delete 2>/dev/null",
      '  find "$root/logs/cron" -mindepth 1 -type d -empty -delete 2>/dev/null',
      "  echo '[cron清理] 已删 30 天前 cron 日志 + 空目录'",
      'fi',
      'uid=$(id -u)',
      'tmp=${TMPDIR:-"$root/temp"}',
      // Resolved first: //, /./, /root/.. and a link to / all name /.
      'if [ -d "$tmp" ]; then tmp=$(cd -P -- "$tmp" && pwd -P) || tmp=; fi',
      'if [ -d "$tmp" ] && { [ "$tmp" -ef / ] || [ -k "$tmp" ] || [ ! -O "$tmp" ] || [ -n "$(find "$tmp" -maxdepth 0 -perm -0002)" ]; }; then',
      '  echo "[临时清理] 跳过系统共享目录 $tmp"',
      'elif [ -d "$tmp" ]; then',
      // Shared folders inside are not entered, other users' files not removed.
      "  find \"$tmp\" -mindepth 1 -type d \\( -perm -1000 -o -perm -0002 -o ! -user \"$uid\" \\) -prune -o -type f \\( -name '*.tmp' -o -name '*.log' \\) -user \"$uid\" -mmin +1440 ! -path \"*$nl*\" -print 2>/dev/null | head -n 500 | while IFS= read -r f; do rm -f -- \"$f\"; done",
      "  echo '[临时清理] 已处理面板临时目录'",
      'fi',
      'echo "==== 定时清理结束 $(date \'+%Y-%m-%d %H:%M:%S\') ===="',
    ].join('\n') +
    '\n'
  );
}

function defaultScriptTemplate(type) {
  if (type === 'http') return '';
  const win = cronOnWindows();
  const say = (t) => (win ? 'Write-Output ' + psQuote(t) : 'echo ' + shQuote(t));
  const head = cronScriptHeader([
    '示例 ' + (win ? 'Windows PowerShell' : 'POSIX shell') + ' 脚本',
    '脚本文件保存到 panel/scripts/cron/{taskId}.' + cronScriptExt(),
  ]);
  if (type === 'script_cmd' || !type) return head + '# 在下面写入你自己的脚本\n' + say('Hello from cron script') + '\n';
  const examples = {
    backup_db: win ? '# & mysqldump.exe -uroot --databases mydb > backup.sql' : '# mysqldump -uroot --databases mydb > backup.sql',
    backup_site: win ? "# Compress-Archive -LiteralPath 'www\\site' -DestinationPath 'backup.zip' -Force" : '# (cd www/site && zip -qr ../../backup.zip .)',
    clean_cache: win ? "# Remove-Item -Recurse -Force 'cache\\*'" : '# rm -rf cache/*',
  };
  return head + (examples[type] || '# 示例任务') + '\n' + say(type + ': 尚未配置实际命令') + '\n';
}
