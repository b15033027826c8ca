on run {daemon_file, agent_file, user, cur_pid, source_dir}
	set agent_plist to "/Library/LaunchAgents/com.pellam.Korvane_server.plist"
	set daemon_plist to "/Library/LaunchDaemons/com.pellam.Korvane_service.plist"
	set app_bundle to "/Applications/Korvane.app"

	set sh1 to "test -d " & quoted form of source_dir & " || exit 1;"
	set sh2 to "uid=$(id -u " & quoted form of user & " 2>/dev/null || true);"
	set sh3 to "if [ -n \"$uid\" ]; then launchctl bootout gui/$uid " & quoted form of agent_plist & " 2>/dev/null || launchctl bootout user/$uid " & quoted form of agent_plist & " 2>/dev/null || launchctl unload -w " & quoted form of agent_plist & " || true; else launchctl unload -w " & quoted form of agent_plist & " || true; fi;"
	set sh4 to "launchctl unload -w " & daemon_plist & " || true;"
	set sh5 to "pgrep -x 'Korvane' | grep -vx " & quoted form of (cur_pid as text) & " | xargs kill -9 || true;"
	set sh6 to "{ rm -rf " & quoted form of app_bundle & " && ditto " & quoted form of source_dir & " " & quoted form of app_bundle & " && chown -R " & quoted form of user & ":staff " & quoted form of app_bundle & " && { xattr -r -d com.apple.quarantine " & quoted form of app_bundle & " || true; }; } || exit 1;"
	set sh7 to "echo " & quoted form of daemon_file & " > " & daemon_plist & " && chown root:wheel " & daemon_plist & ";"
	set sh8 to "echo " & quoted form of agent_file & " > " & agent_plist & " && chown root:wheel " & agent_plist & ";"
	set sh9 to "launchctl load -w " & daemon_plist & ";"
	set sh10 to "agent_label=$(basename " & quoted form of agent_plist & " .plist);"
	set sh11 to "if [ -n \"$uid\" ]; then launchctl bootstrap gui/$uid " & quoted form of agent_plist & " || launchctl bootstrap user/$uid " & quoted form of agent_plist & " || launchctl load -w " & quoted form of agent_plist & " || true; else launchctl load -w " & quoted form of agent_plist & " || true; fi;"
	set sh12 to "if [ -n \"$uid\" ]; then launchctl kickstart -k gui/$uid/$agent_label 2>/dev/null || launchctl kickstart -k user/$uid/$agent_label 2>/dev/null || true; fi"

	set sh to "set -e;" & sh1 & sh2 & sh3 & sh4 & sh5 & sh6 & sh7 & sh8 & sh9 & sh10 & sh11 & sh12
	do shell script sh with prompt "Korvane wants to update itself" with administrator privileges
end run
