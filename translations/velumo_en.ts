<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>Core</name>
    <message>
        <source>无权限建立配置文件,目录不可写</source>
        <translation>Cannot create the settings file: the folder is not writable</translation>
    </message>
    <message>
        <source>保存目录不能是主目录或其上级目录: </source>
        <translation>The save folder cannot be the home folder or one above it: </translation>
    </message>
    <message>
        <source>改用 </source>
        <translation>using </translation>
    </message>
    <message>
        <source>配置文件初始化错误！</source>
        <translation>The settings file could not be read!</translation>
    </message>
    <message>
        <source>没有可用的运行目录: 用户列表、其他实例与单实例检查都不可用</source>
        <translation>No runtime folder can be used: the host list, other instances and the single-instance check are unavailable</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>Notice</translation>
    </message>
    <message>
        <source>发现一个特殊的用户信号,不影响使用</source>
        <translation>A special signal from a user was seen; nothing is affected</translation>
    </message>
    <message>
        <source>线程创建失败,可能内存资源不足</source>
        <translation>A thread could not be started; memory may be short</translation>
    </message>
    <message>
        <source>错误提示</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>打开的连接过多,暂时不接受新的连接</source>
        <translation>Too many open connections; new connections are refused for now</translation>
    </message>
    <message>
        <source>传输记录已被收回</source>
        <translation>The transfer&apos;s record was taken back</translation>
    </message>
    <message>
        <source>不支持的文件类型</source>
        <translation>Not a regular file or folder</translation>
    </message>
    <message>
        <source>系统资源不足,检查系统或者杀毒</source>
        <translation>Not enough system resources</translation>
    </message>
    <message>
        <source>停止传输,可能对方忙</source>
        <translation>Transfer stopped: the peer did not answer the handshake</translation>
    </message>
    <message>
        <source>发送文件信息包失败,可能对方忙</source>
        <translation>The file information could not be sent: the peer did not take it</translation>
    </message>
    <message>
        <source>停止传输.可能对方忙</source>
        <translation>Transfer stopped: the peer did not answer the data handshake</translation>
    </message>
    <message>
        <source>发送文件偷信息失败,停止传输,可能对方忙</source>
        <translation>The file information could not be sent on the data connection</translation>
    </message>
    <message>
        <source>请求发送文件块,请求失败,可能对方忙</source>
        <translation>The peer did not accept the file&apos;s data</translation>
    </message>
    <message>
        <source>用户取消</source>
        <translation>Cancelled by the user</translation>
    </message>
    <message>
        <source>取消发送</source>
        <translation>Sending cancelled</translation>
    </message>
    <message>
        <source>错误提示:连接不上对方，请查看网络连接是否正常</source>
        <translation>Cannot connect to the peer; check the network connection</translation>
    </message>
    <message>
        <source>意外</source>
        <translation>Unexpected failure</translation>
    </message>
    <message>
        <source>意外导致线程结束.</source>
        <translation>The transfer ended unexpectedly.</translation>
    </message>
    <message>
        <source>传输文件时中断</source>
        <translation>Interrupted while transferring the file</translation>
    </message>
    <message>
        <source>&lt;font color=red&gt;&lt;i&gt;系统提示:超出可接收长度范围&lt;/i&gt;&lt;/font&gt;</source>
        <translation>&lt;font color=red&gt;&lt;i&gt;System notice: the text is longer than can be received&lt;/i&gt;&lt;/font&gt;</translation>
    </message>
    <message>
        <source>拒绝接收:路径不安全 </source>
        <translation>Refused: unsafe path </translation>
    </message>
    <message>
        <source>拒绝接收:路径中有链接 </source>
        <translation>Refused: a link in the path </translation>
    </message>
    <message>
        <source>对方取消了发送 </source>
        <translation>The sender cancelled </translation>
    </message>
    <message>
        <source> 或者</source>
        <translation> or </translation>
    </message>
    <message>
        <source>重命名失败,文件是否在使用中?</source>
        <translation>The file could not be renamed to its final name</translation>
    </message>
    <message>
        <source>任务取消</source>
        <translation>Cancelled</translation>
    </message>
    <message>
        <source>取消接收</source>
        <translation>Receiving cancelled</translation>
    </message>
    <message>
        <source>对方取消了发送</source>
        <translation>The sender cancelled</translation>
    </message>
    <message>
        <source>对方停止了发送</source>
        <translation>The sender stopped</translation>
    </message>
    <message>
        <source>对方暂停了发送</source>
        <translation>The sender paused</translation>
    </message>
    <message>
        <source>对方中断</source>
        <translation>The sender was interrupted</translation>
    </message>
    <message>
        <source>文件异常</source>
        <translation>A file error</translation>
    </message>
    <message>
        <source>接收文件块信息失败</source>
        <translation>The block header could not be received</translation>
    </message>
    <message>
        <source>文件读取错误,请确保没有其他程序打开文件</source>
        <translation>The file could not be opened for writing</translation>
    </message>
    <message>
        <source>发送控制信息失败</source>
        <translation>The answer could not be sent to the sender</translation>
    </message>
    <message>
        <source>接收超时可能对方网络问题</source>
        <translation>Receiving timed out: the sender sent nothing</translation>
    </message>
    <message>
        <source>任务取消!</source>
        <translation>Cancelled!</translation>
    </message>
    <message>
        <source>一个小异常</source>
        <translation>A failure in the data loop</translation>
    </message>
    <message>
        <source>一个大异常</source>
        <translation>A failure in the block step</translation>
    </message>
    <message>
        <source>磁盘空间不足</source>
        <translation>Not enough disk space</translation>
    </message>
    <message>
        <source>对方取消接收</source>
        <translation>The receiver dropped the connection</translation>
    </message>
    <message>
        <source>传输内容超时,可能网络情况较差</source>
        <translation>The transfer timed out: the receiver took no data</translation>
    </message>
    <message>
        <source>传输内容超时 可能网络情况较差</source>
        <translation>The transfer timed out: the receiver took no more data</translation>
    </message>
    <message>
        <source>发送文件块信息失败</source>
        <translation>The block header could not be sent</translation>
    </message>
    <message>
        <source>接收控制信息失败</source>
        <translation>No answer from the receiver</translation>
    </message>
    <message>
        <source>服务器错误，可能是没有空间</source>
        <translation>The receiver could not store the file</translation>
    </message>
    <message>
        <source>接收的控制信息无法识别</source>
        <translation>The receiver&apos;s answer was not understood</translation>
    </message>
    <message>
        <source>发送数据包的时候发生异常</source>
        <translation>The data could not be sent</translation>
    </message>
    <message>
        <source>文件被锁定无法读取,请确保没有其他程序打开文件</source>
        <translation>The file cannot be read</translation>
    </message>
    <message>
        <source>Velumo一键传输</source>
        <translation>Velumo</translation>
    </message>
    <message>
        <source>部分文件传送失败</source>
        <translation>Some files of the folder failed</translation>
    </message>
    <message>
        <source>对方没有确认保存文件</source>
        <translation>The receiver did not confirm that it stored the file</translation>
    </message>
    <message>
        <source>对方无法保存文件: </source>
        <translation>The receiver could not store the file: </translation>
    </message>
</context>
<context>
    <name>velumo::NavigationWindow</name>
    <message>
        <source>Velumo导航</source>
        <translation>Velumo navigation</translation>
    </message>
</context>
<context>
    <name>velumo::OptionsPage</name>
    <message>
        <source>您的姓名:</source>
        <translation>Name:</translation>
    </message>
    <message>
        <source>快捷方式:       Ctrl + </source>
        <translation>Hot key:     Ctrl + </translation>
    </message>
    <message>
        <source>此会话中快捷键不可用</source>
        <translation>No hot key here</translation>
    </message>
    <message>
        <source>托盘应用:</source>
        <translation>Tray:</translation>
    </message>
    <message>
        <source>右下角任务栏显示托盘图标</source>
        <translation>Show the icon in the notification area</translation>
    </message>
    <message>
        <source>右键菜单:</source>
        <translation>Menu:</translation>
    </message>
    <message>
        <source>我的电脑右击文件显示右键菜单</source>
        <translation>File manager entries</translation>
    </message>
    <message>
        <source>随机启动:</source>
        <translation>Start:</translation>
    </message>
    <message>
        <source>随机启动 [超纯绿色,不占资源]</source>
        <translation>Start with the session</translation>
    </message>
    <message>
        <source>保存路径:</source>
        <translation>Folder:</translation>
    </message>
    <message>
        <source>选择</source>
        <translation>Choose</translation>
    </message>
    <message>
        <source>开通防火墙</source>
        <translation>Open it</translation>
    </message>
    <message>
        <source>保存</source>
        <translation>Save</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>防火墙:</source>
        <translation>Firewall:</translation>
    </message>
    <message>
        <source>右键菜单</source>
        <translation>File menu</translation>
    </message>
    <message>
        <source>随机启动</source>
        <translation>Autostart</translation>
    </message>
    <message>
        <source>未能更改: %1 (没有权限)。</source>
        <translation>Could not change: %1 (no permission).</translation>
    </message>
    <message>
        <source>没有找到防火墙 (ufw 或 firewalld), 无需开通。</source>
        <translation>No firewall found (ufw or firewalld); nothing to open.</translation>
    </message>
    <message>
        <source>没有找到本地网络, 没有开通任何端口。</source>
        <translation>No local network found; no port was opened.</translation>
    </message>
    <message>
        <source>防火墙 %1 没有启用, 无需开通。</source>
        <translation>The firewall %1 is not active; nothing to open.</translation>
    </message>
    <message>
        <source>已在 %1 中开通端口 %2, 只对本地网络 %3。</source>
        <translation>Opened ports %2 in %1, for the local network %3 only.</translation>
    </message>
    <message>
        <source>未能开通防火墙 %1: 需要管理员权限, 但授权没有完成 (已取消、被拒绝或没有 pkexec)。</source>
        <translation>Could not open the firewall %1: it needs administrator rights, and the authorisation did not complete (cancelled, refused or no pkexec).</translation>
    </message>
    <message>
        <source>未能开通防火墙 %1: 添加规则失败。</source>
        <translation>Could not open the firewall %1: adding the rules failed.</translation>
    </message>
</context>
<context>
    <name>velumo::MainWindow</name>
    <message>
        <source>再次双击,返回文件收发列表</source>
        <translation>Double-click again to return to the transfer log</translation>
    </message>
    <message>
        <source>&lt;-- 左边选择发送人员后点发送按钮   </source>
        <translation>&lt;-- Tick the recipients on the left, then click Send   </translation>
    </message>
    <message>
        <source>以下名称 Windows 电脑无法建立, 仍按原样发送:</source>
        <translation>A Windows computer cannot create these names; they are sent as they are:</translation>
    </message>
    <message>
        <source>您没有没有选择文件接收人! <byte value="xd"/>
<byte value="xd"/>
请先在左边勾选要接收的人.</source>
        <translation>You have not chosen anyone to receive the files!<byte value="xd"/>
<byte value="xd"/>
Tick the recipients on the left first.</translation>
    </message>
    <message>
        <source>您有4种办法发送文件:

  1.  点击上方的&apos;选择文件&apos;按钮

  2.  拖拽文件到本窗口

  3.  复制黏贴文件到本窗口

  4.  右击文件,点击用&apos;Velumo&apos;发送</source>
        <translation>There are 4 ways to send files:

  1.  Click the &apos;Choose files&apos; button above

  2.  Drag files onto this window

  3.  Copy files and paste them into this window

  4.  Right-click files and choose &apos;Velumo&apos;</translation>
    </message>
    <message>
        <source>在线人员</source>
        <translation>People online</translation>
    </message>
    <message>
        <source>[等待发送 双击可去除] 文件名</source>
        <translation>[Waiting, double-click to remove] File name</translation>
    </message>
    <message>
        <source>大小</source>
        <translation>Size</translation>
    </message>
    <message>
        <source>点击添加要发送的文件</source>
        <translation>Click to add files to send</translation>
    </message>
    <message>
        <source>点击发送文件</source>
        <translation>Click to send the files</translation>
    </message>
    <message>
        <source>点击设置您的姓名等参数</source>
        <translation>Click to set your name and other options</translation>
    </message>
    <message>
        <source>官方网站,查询最新版本</source>
        <translation>Web site: look for the latest version</translation>
    </message>
    <message>
        <source>Velumo推荐的好玩网址导航</source>
        <translation>Links that Velumo recommends</translation>
    </message>
    <message>
        <source>目录</source>
        <translation>Folder</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>Notice</translation>
    </message>
    <message>
        <source>收到消息</source>
        <translation>Message received</translation>
    </message>
    <message>
        <source>退出velumo</source>
        <translation>Quit Velumo</translation>
    </message>
</context>
<context>
    <name>velumo::ReceivedPopup</name>
    <message>
        <source>来自: %1</source>
        <translation>From: %1</translation>
    </message>
</context>
<context>
    <name>velumo::DesktopExtras</name>
    <message>
        <source>Velumo 仍在运行</source>
        <translation>Velumo is still running</translation>
    </message>
    <message>
        <source>再次启动 Velumo 即可打开窗口</source>
        <translation>Start Velumo again to open the window</translation>
    </message>
</context>
<context>
    <name>velumo::DesktopNotifier</name>
    <message>
        <source>打开所在文件夹</source>
        <translation>Open the containing folder</translation>
    </message>
    <message>
        <source>接收失败</source>
        <translation>Receiving failed</translation>
    </message>
    <message>
        <source>收到文件夹</source>
        <translation>Folder received</translation>
    </message>
    <message>
        <source>收到文件</source>
        <translation>File received</translation>
    </message>
    <message>
        <source>来自: %1</source>
        <translation>From: %1</translation>
    </message>
</context>
<context>
    <name>velumo::FilePicking</name>
    <message>
        <source>所有文件(*.*)
*.*
Office 办公文件(*.wps;*.doc;*.xls;*.ppt)
*.wps;*.doc;*.xls;*.ppt;*.docx;*.xlsx
图片文件(*.pcx;*.bmp;*.tif;*.jpg;*.png)
*.pcx;*.bmp;*.tif;*.jpg;*.png
</source>
        <translation>All files(*.*)
*.*
Office files(*.wps;*.doc;*.xls;*.ppt)
*.wps;*.doc;*.xls;*.ppt;*.docx;*.xlsx
Pictures(*.pcx;*.bmp;*.tif;*.jpg;*.png)
*.pcx;*.bmp;*.tif;*.jpg;*.png
</translation>
    </message>
    <message>
        <source>选择路径</source>
        <translation>Choose a folder</translation>
    </message>
</context>
<context>
    <name>velumo::ListenFailure</name>
    <message>
        <source>无法在端口 %1 上接收连接: %2</source>
        <translation>Cannot take connections on port %1: %2</translation>
    </message>
    <message>
        <source>端口 %1 已被占用: %2 (进程 %3) 正在使用它。</source>
        <translation>Port %1 is taken: %2 (process %3) is using it.</translation>
    </message>
    <message>
        <source>端口 %1 已被本用户的另一个程序占用。</source>
        <translation>Port %1 is taken by another program of this user.</translation>
    </message>
    <message>
        <source>端口 %1 已被用户 %2 的程序占用 (例如 velumo-serve 服务)。</source>
        <translation>Port %1 is taken by a program of user %2 (the velumo-serve service, for example).</translation>
    </message>
    <message>
        <source>本机现在收不到文件, 别人也看不到本机; 发送文件不受影响。</source>
        <translation>This machine cannot receive files now, and others do not see it; sending files still works.</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>Notice</translation>
    </message>
</context>
<context>
    <name>velumo::Pictures</name>
    <message>
        <source>选择文件</source>
        <translation>Files</translation>
    </message>
    <message>
        <source>发送</source>
        <translation>Send</translation>
    </message>
    <message>
        <source>设置</source>
        <translation>Options</translation>
    </message>
    <message>
        <source>Velumo一键传输</source>
        <translation>Velumo</translation>
    </message>
</context>
<context>
    <name>velumo::PortalShortcut</name>
    <message>
        <source>显示或隐藏 velumo 窗口</source>
        <translation>Show or hide the Velumo window</translation>
    </message>
</context>
<context>
    <name>velumo::Reason</name>
    <message>
        <source> (本机报告)</source>
        <translation> (said by this machine)</translation>
    </message>
    <message>
        <source> (对方报告)</source>
        <translation> (said by the peer)</translation>
    </message>
</context>
<context>
    <name>velumo::WebSide</name>
    <message>
        <source>官方网站,查询最新版本</source>
        <translation>Web site: look for the latest version</translation>
    </message>
    <message>
        <source>没有设置网站地址 (config.ini 的 [web] 一节: site=)</source>
        <translation>No web site is set (config.ini, section [web]: site=)</translation>
    </message>
    <message>
        <source>&lt;h2&gt;Velumo 网址导航&lt;/h2&gt;&lt;p&gt;这个窗口显示一个网址导航页面, 页面的地址在设置文件里配置。现在还没有设置导航页面。&lt;/p&gt;&lt;p&gt;在设置文件 &lt;b&gt;%1&lt;/b&gt; 的 &lt;b&gt;[web]&lt;/b&gt; 一节里写上:&lt;/p&gt;&lt;pre&gt;[web]
navpage=https://example.com/nav.html&lt;/pre&gt;&lt;p&gt;然后再点击导航按钮。只有 http 和 https 的地址会打开。&lt;/p&gt;</source>
        <translation>&lt;h2&gt;Velumo navigation&lt;/h2&gt;&lt;p&gt;This window shows a page of links whose address is set in the settings file. No such page is set yet.&lt;/p&gt;&lt;p&gt;In the settings file &lt;b&gt;%1&lt;/b&gt;, section &lt;b&gt;[web]&lt;/b&gt;, write:&lt;/p&gt;&lt;pre&gt;[web]
navpage=https://example.com/nav.html&lt;/pre&gt;&lt;p&gt;Then click the navigation button again. Only http and https addresses open.&lt;/p&gt;</translation>
    </message>
</context>
<context>
    <name>velumo::TrayIcon</name>
    <message>
        <source>显示/隐藏 窗口</source>
        <translation>Show/hide the window</translation>
    </message>
    <message>
        <source>退出velumo</source>
        <translation>Quit Velumo</translation>
    </message>
    <message>
        <source>Velumo一键传输</source>
        <translation>Velumo</translation>
    </message>
</context>
<context>
    <name>velumo::TransferLog</name>
    <message>
        <source>-</source>
        <translation>-</translation>
    </message>
    <message>
        <source>收</source>
        <translation>⇅</translation>
    </message>
    <message>
        <source>文件名</source>
        <translation>File name</translation>
    </message>
    <message>
        <source>收发人</source>
        <translation>Peer</translation>
    </message>
    <message>
        <source>大小</source>
        <translation>Size</translation>
    </message>
    <message>
        <source>进度</source>
        <translation>Progress</translation>
    </message>
    <message>
        <source>速率</source>
        <translation>Speed</translation>
    </message>
    <message>
        <source>[目录]</source>
        <translation>[Folder]</translation>
    </message>
    <message>
        <source>等</source>
        <translation>…</translation>
    </message>
    <message>
        <source>中断</source>
        <translation>Failed</translation>
    </message>
    <message>
        <source>原因: %1</source>
        <translation>Reason: %1</translation>
    </message>
    <message>
        <source>复制原因</source>
        <translation>Copy the reason</translation>
    </message>
    <message>
        <source> (跳过%1项)</source>
        <translation> (%1 skipped)</translation>
    </message>
    <message>
        <source> (%1个文件)</source>
        <translation> (%1 files)</translation>
    </message>
    <message>
        <source>发</source>
        <comment>sending row</comment>
        <translation>↑</translation>
    </message>
    <message>
        <source>收</source>
        <comment>receiving row</comment>
        <translation>↓</translation>
    </message>
    <message>
        <source>等待</source>
        <translation>waiting</translation>
    </message>
    <message>
        <source>%1 个文件, %2</source>
        <translation>%1 files, %2</translation>
    </message>
    <message>
        <source>正在传送: %1</source>
        <translation>In transfer: %1</translation>
    </message>
    <message>
        <source>失败的文件:</source>
        <translation>Files that failed:</translation>
    </message>
    <message>
        <source>%1个</source>
        <comment>files of a folder</comment>
        <translation>%1 files</translation>
    </message>
    <message>
        <source> (替换%1个,旧文件在回收站)</source>
        <translation> (%1 replaced, the old files are in the trash)</translation>
    </message>
</context>
<context>
    <name>velumo::UserList</name>
    <message>
        <source>好友列表</source>
        <translation>People</translation>
    </message>
</context>
</TS>
