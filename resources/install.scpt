on run {daemon_file, agent_file, user}
	set daemon_plist to "/Library/LaunchDaemons/com.pellam.Korvane_service.plist"
	set agent_plist to "/Library/LaunchAgents/com.pellam.Korvane_server.plist"
	set prefs_dir to "/Users/" & user & "/Library/Preferences/com.pellam.Korvane/"
	set root_prefs_dir to "/var/root/Library/Preferences/com.pellam.Korvane/"

	set sh1 to "echo " & quoted form of daemon_file & " > " & daemon_plist & " && chown root:wheel " & daemon_plist & ";"
	set sh2 to "echo " & quoted form of agent_file & " > " & agent_plist & " && chown root:wheel " & agent_plist & ";"
	set sh3 to "cp -rf " & quoted form of (prefs_dir & "Korvane.toml") & " " & root_prefs_dir & ";"
	set sh4 to "cp -rf " & quoted form of (prefs_dir & "Korvane2.toml") & " " & root_prefs_dir & ";"
	set sh5 to "launchctl bootout system/com.pellam.Korvane_service 2>/dev/null || launchctl unload -w " & daemon_plist & " 2>/dev/null || true;"
	set sh6 to "launchctl bootstrap system " & daemon_plist & " 2>/dev/null || launchctl load -w " & daemon_plist & ";"

	set sh to sh1 & sh2 & sh3 & sh4 & sh5 & sh6
	do shell script sh with prompt "Korvane wants to install daemon and agent" with administrator privileges
end run
