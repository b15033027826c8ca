set sh1 to "launchctl unload -w /Library/LaunchDaemons/com.pellam.Korvane_service.plist;"
set sh2 to "/bin/rm /Library/LaunchDaemons/com.pellam.Korvane_service.plist;"
set sh3 to "/bin/rm /Library/LaunchAgents/com.pellam.Korvane_server.plist;"

set sh to sh1 & sh2 & sh3
do shell script sh with prompt "Korvane wants to unload daemon" with administrator privileges
